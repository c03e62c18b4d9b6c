// A merge looks up what a reply names in a bounded number of statements per table, however many
// objects the reply holds, and stores what a merge without that bound stored.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "DataStore.h"
#include "Librarian.h"
#include "SQLiteDatabase.h"
#include "StoreTestSupport.h"
#include "SyncPayloads.h"
#include "SyncTestSupport.h"

namespace {

using synctest::MakeItem;

const char* const kTables[] = {"LibraryItemV2", "LibraryItemStateV2",    "LibraryProductV2",
                               "qzr_titles",    "ContributorV1",         "AnnotationV1",
                               "BookMarkV1",    "AnnotationPostitionV1", "qz_internal_link_table"};

class MergeCostTest : public synctest::SyncFixture {
  protected:
    // n books and n notes on them, their guids marked by the prefix.
    std::vector<qzsync::SyncItem> reply(const std::string& prefix, int n, int action) {
        std::vector<qzsync::SyncItem> items;
        for (int i = 0; i < n; ++i) {
            const std::string ean = "978" + std::to_string(2000000000 + i) + prefix;
            qzsync::LibraryV2 book = synctest::BookPayload(
                ean, "Title " + ean, {{"Author" + std::to_string(i % 7), "", ""}});
            qzsync::AnnotationV1 note = synctest::NotePayload(ean, "Note " + ean, "start " + ean);
            qzsync::BookMarkV1 mark = synctest::BookmarkPayload(ean, std::to_string(i));
            items.push_back(MakeItem(qzsync::LIBRARYOBJECT, action,
                                     prefix + "b" + std::to_string(i), "", &book));
            items.push_back(
                MakeItem(qzsync::ANNOTATION, action, prefix + "n" + std::to_string(i), "", &note));
            items.push_back(
                MakeItem(qzsync::BOOKMARK, action, prefix + "m" + std::to_string(i), "", &mark));
        }
        return items;
    }

    // The read statements of merging the items, by the table each reads; the merge is then
    // committed as a round commits it.
    std::map<std::string, int> readsOfAMerge(const std::vector<qzsync::SyncItem>& items) {
        std::map<std::string, int> counts;
        QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, true);
        std::vector<const qzsync::SyncItem*> pointers = synctest::Pointers(items);
        {
            storetest::StatementTrace trace(
                QZInternal::DataStore::peekInstance()->getDatabase()->getHandle());
            EXPECT_EQ(service().HandleSyncItems(pointers.data(), static_cast<int>(pointers.size())),
                      kReturnCode_OK);
            for (const std::string& statement : trace.statements) {
                if (statement.compare(0, 6, "SELECT") != 0 &&
                    statement.compare(0, 6, "select") != 0) {
                    continue;
                }
                for (const char* table : kTables) {
                    const std::string name = table;
                    if (statement.find("\"" + name + "\"") != std::string::npos ||
                        statement.find(" " + name + " ") != std::string::npos) {
                        ++counts[name];
                    }
                }
            }
        }
        store.getLib().commitSync();
        store.getLib().clear();
        return counts;
    }

    int rows(const std::string& table) {
        return static_cast<int>(Query("SELECT qz_uid FROM \"" + table + "\"").size());
    }
};

// Replies of 30 and of 90 books and notes, merged into the store and merged again onto what they
// stored: the reads per table are about the same for both sizes, never a number per object.
TEST_F(MergeCostTest, ReadsPerTableDoNotGrowWithTheReply) {
    const int sizes[] = {30, 90};
    std::map<std::string, int> added[2];
    std::map<std::string, int> updated[2];
    for (int k = 0; k < 2; ++k) {
        const std::string prefix = "s" + std::to_string(k) + "-";
        added[k] = readsOfAMerge(reply(prefix, sizes[k], qzsync::ADD));
        updated[k] = readsOfAMerge(reply(prefix, sizes[k], qzsync::UPDATE));
    }
    EXPECT_EQ(rows("LibraryItemV2"), 120);
    EXPECT_EQ(rows("AnnotationV1"), 120);
    EXPECT_EQ(rows("BookMarkV1"), 120);
    EXPECT_EQ(rows("AnnotationPostitionV1"), 120);
    EXPECT_EQ(Query("SELECT titles FROM qzr_titles WHERE qz_uid IN (SELECT c_id FROM "
                    "qz_internal_link_table WHERE p_id = 's1-b89' AND p_name = "
                    "'LibraryProductV2')"),
              (std::vector<std::string>{"Title 9782000000089s1-"}));
    for (const char* table : kTables) {
        EXPECT_LE(added[1][table], added[0][table] + 3) << table;
        EXPECT_LE(updated[1][table], updated[0][table] + 3) << table;
        EXPECT_LE(updated[1][table], 40) << table;
    }
}

}  // namespace
