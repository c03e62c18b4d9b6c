// A merge looks up what a reply names in a bounded number of statements per table, however many
// objects the reply holds, and stores what a merge without that bound stored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <iterator>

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

    // The replies of a run, each merged and committed: under a transaction, as a round merges
    // (the merge's lookups answered from its batch), or under the lock alone (every lookup
    // asks the file).
    void mergeAll(const std::vector<std::vector<qzsync::SyncItem>>& replies, bool batched) {
        for (const std::vector<qzsync::SyncItem>& items : replies) {
            QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, batched);
            std::vector<const qzsync::SyncItem*> pointers = synctest::Pointers(items);
            EXPECT_EQ(service().HandleSyncItems(pointers.data(), static_cast<int>(pointers.size())),
                      kReturnCode_OK);
            store.getLib().commitSync();
            store.getLib().clear();
        }
    }

    // A run of replies over books sharing contributors, their notes and bookmarks, the names
    // marked by the prefix: added; updated with a contributor, a title, notes and positions
    // changed (one book twice in one reply); a book and a note deleted, a book replaced; the
    // same update again onto what it stored.
    static std::vector<std::vector<qzsync::SyncItem>> run(const std::string& p) {
        auto book = [&p](int i, int version) {
            std::vector<synctest::Author> authors{
                {p + "Author" + std::to_string(i % 2), "First", "Author"},
                {p + "Editor", "", "Editor"}};
            if (version > 0 && i == 1) {
                authors[0].last = p + "Other";
            }
            if (version > 1) {
                authors.push_back({p + "Translator" + std::to_string(version), "", ""});
            }
            return synctest::BookPayload(
                "978" + std::to_string(100 + i) + p,
                p + "Title " + std::to_string(i) + "/" + std::to_string(version), authors);
        };
        auto note = [&p](int i, int version) {
            return synctest::NotePayload(
                "978" + std::to_string(100 + i) + p,
                p + "Note " + std::to_string(i) + "/" + std::to_string(version),
                "/6/" + std::to_string(version) + "!/4:" + std::to_string(i));
        };
        std::vector<std::vector<qzsync::SyncItem>> replies(4);
        for (int i = 0; i < 6; ++i) {
            qzsync::LibraryV2 b0 = book(i, 0), b1 = book(i, 1);
            qzsync::AnnotationV1 n0 = note(i, 0), n1 = note(i, 1);
            qzsync::BookMarkV1 m =
                synctest::BookmarkPayload("978" + std::to_string(100 + i) + p, std::to_string(i));
            const std::string b = p + "b" + std::to_string(i);
            const std::string n = p + "n" + std::to_string(i);
            replies[0].push_back(MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, b, "", &b0));
            replies[0].push_back(MakeItem(qzsync::ANNOTATION, qzsync::ADD, n, "", &n0));
            replies[0].push_back(
                MakeItem(qzsync::BOOKMARK, qzsync::ADD, p + "m" + std::to_string(i), "", &m));
            replies[1].push_back(MakeItem(qzsync::LIBRARYOBJECT, qzsync::UPDATE, b, "", &b1));
            replies[1].push_back(MakeItem(qzsync::ANNOTATION, qzsync::UPDATE, n, "", &n1));
            if (i == 2) {
                qzsync::LibraryV2 b2 = book(i, 2);
                qzsync::AnnotationV1 n2 = note(i, 2);
                replies[1].push_back(MakeItem(qzsync::LIBRARYOBJECT, qzsync::UPDATE, b, "", &b2));
                replies[1].push_back(MakeItem(qzsync::ANNOTATION, qzsync::UPDATE, n, "", &n2));
            }
            if (i == 3) {
                replies[2].push_back(
                    MakeItem(qzsync::LIBRARYOBJECT, qzsync::DELETE, b, "", nullptr));
                replies[2].push_back(MakeItem(qzsync::ANNOTATION, qzsync::DELETE, n, "", nullptr));
            }
            if (i == 4) {
                qzsync::LibraryV2 b3 = book(i, 3);
                replies[2].push_back(MakeItem(qzsync::LIBRARYOBJECT, qzsync::REPLACE, b, "", &b3));
            }
        }
        // The deleted ones stay deleted.
        std::copy_if(replies[1].begin(), replies[1].end(), std::back_inserter(replies[3]),
                     [&p](const qzsync::SyncItem& item) {
                         return item.guid() != p + "b3" && item.guid() != p + "n3";
                     });
        return replies;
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

// The same runs of replies merged with the batch and without it (every lookup asking the file)
// store the same objects, links and children, and the same number of rows in every table:
// shared contributors relinked, link rows deleted, notes whose children change, deletions.
TEST_F(MergeCostTest, BatchedMergesStoreWhatUnbatchedOnesStore) {
    std::map<std::string, int> before = RowCounts();
    mergeAll(run("A-"), true);
    std::map<std::string, int> batched = RowCounts();
    mergeAll(run("B-"), false);
    std::map<std::string, int> unbatched = RowCounts();
    for (const auto& table : unbatched) {
        if (table.first == "qz_value_types_table") {
            continue;  // the types of the columns, learnt once for the file
        }
        EXPECT_EQ(batched[table.first] - before[table.first], table.second - batched[table.first])
            << table.first;
    }
    std::vector<std::string> objectsA = Objects("A-");
    // Six bookmarks; five books with their states and five notes (one of each deleted).
    EXPECT_EQ(objectsA.size(), 21u);
    EXPECT_EQ(objectsA, Objects("B-"));
    // The update reached the stored rows: the changed contributor and the last version.
    EXPECT_NE(std::find_if(objectsA.begin(), objectsA.end(),
                           [](const std::string& o) {
                               return o.find("Other") != std::string::npos &&
                                      o.find("Title 1/1") != std::string::npos;
                           }),
              objectsA.end());
}

// Replies merged again onto what they stored, with the batch and without it: books sharing
// contributors (one of all books, one of two books, one of each book alone) with their titles
// and image pairs, and notes with their positions; the same reply after stored contributors
// were changed behind the merge; then a reply changing contributors, a title and a position,
// twice. Both runs store the same objects, children, link fields and rows. With the batch, a
// contributor stored again as it is keeps its row and links, and every child without identity
// of its own is replaced all the same (a new identifier each time).
TEST_F(MergeCostTest, FullMergesStoreWhatUnbatchedOnesStore) {
    auto reply = [](const std::string& p, int version) {
        std::vector<qzsync::SyncItem> items;
        for (int i = 0; i < 4; ++i) {
            std::vector<synctest::Author> authors{
                {p + "All", "", version > 0 && i == 3 ? "Editor" : "Author"},
                {p + "Pair" + std::to_string(i / 2), "", "Editor"},
                {p + "Solo" + std::to_string(i), "First", ""}};
            if (version > 0 && i == 0) {
                authors[1] = {p + "New", "", "Translator"};
            }
            const std::string ean = "978" + std::to_string(300 + i) + p;
            qzsync::LibraryV2 book = synctest::BookPayload(
                ean, p + "Title " + std::to_string(i) + (version > 0 && i == 1 ? "/1" : ""),
                authors);
            qzsync::AnnotationV1 note = synctest::NotePayload(
                ean, p + "Note " + std::to_string(i),
                "/6/" + std::to_string(version > 0 && i == 2 ? 9 : 4) + "!/4:" + std::to_string(i));
            items.push_back(MakeItem(qzsync::LIBRARYOBJECT, qzsync::UPDATE,
                                     p + "b" + std::to_string(i), "", &book));
            items.push_back(MakeItem(qzsync::ANNOTATION, qzsync::UPDATE,
                                     p + "n" + std::to_string(i), "", &note));
        }
        return items;
    };
    auto contributors = [this](const std::string& p) {
        std::vector<std::string> rows = Query(
            "SELECT lastName || '|' || ifnull(firstName, '-') || '|' || ifnull(role, '-') "
            "|| '|' || ifnull(qz_sideloaded, '-') || '|' || (SELECT count(*) FROM "
            "qz_internal_link_table WHERE c_id = qz_uid) FROM ContributorV1 WHERE "
            "lastName LIKE '" +
            p + "%' ORDER BY 1");
        for (std::string& row : rows) {
            row.erase(0, p.size());
        }
        return rows;
    };
    auto keys = [this](const std::string& p) {
        // The rows and links of contributors, and the titles' identifiers.
        return std::make_pair(
            Query("SELECT id FROM ContributorV1 WHERE lastName LIKE '" + p +
                  "%' UNION ALL "
                  "SELECT id FROM qz_internal_link_table WHERE c_name = 'ContributorV1' AND "
                  "c_id LIKE '" +
                  p + "%' ORDER BY 1"),
            Query("SELECT qz_uid FROM qzr_titles WHERE titles LIKE '" + p + "%' ORDER BY 1"));
    };
    std::map<std::string, int> counts[3];
    counts[0] = RowCounts();
    // What each run stores after each of its steps.
    std::map<std::string, std::vector<std::vector<std::string>>> steps;
    for (const std::string p : {"A-", "B-"}) {
        const bool batched = p == "A-";
        auto step = [&]() {
            steps[p].push_back(Objects(p));
            steps[p].push_back(contributors(p));
        };
        mergeAll({reply(p, 0)}, batched);
        step();
        auto first = keys(p);
        mergeAll({reply(p, 0)}, batched);
        step();
        auto again = keys(p);
        if (batched) {
            EXPECT_EQ(again.first, first.first);  // the contributors kept
            ASSERT_EQ(again.second.size(), 4u);
            for (size_t i = 0; i < again.second.size(); ++i) {
                EXPECT_EQ(std::count(first.second.begin(), first.second.end(), again.second[i]),
                          0);  // every title replaced
            }
        }
        // Stored contributors that no longer hold what the reply brings: one shared, one not.
        ASSERT_EQ(Exec("UPDATE ContributorV1 SET qz_sideloaded = 1 WHERE lastName IN ('" + p +
                       "Pair0', '" + p + "Solo1')"),
                  SQLITE_OK);
        mergeAll({reply(p, 0)}, batched);
        step();
        mergeAll({reply(p, 1)}, batched);
        step();
        mergeAll({reply(p, 1)}, batched);
        step();
        counts[batched ? 1 : 2] = RowCounts();
    }
    ASSERT_EQ(steps["A-"].size(), 10u);
    for (size_t i = 0; i < steps["A-"].size(); ++i) {
        EXPECT_EQ(steps["A-"][i], steps["B-"][i]) << "step " << i / 2;
    }
    for (const auto& table : counts[2]) {
        if (table.first == "qz_value_types_table") {
            continue;
        }
        EXPECT_EQ(counts[1][table.first] - counts[0][table.first],
                  table.second - counts[1][table.first])
            << table.first;
    }
    const std::vector<std::string> objects = Objects("A-");
    EXPECT_EQ(objects.size(), 12u);
    EXPECT_EQ(objects, Objects("B-"));
    EXPECT_EQ(contributors("A-"), contributors("B-"));
    EXPECT_EQ(
        contributors("A-"),
        (std::vector<std::string>{"All|-|Author|-|3", "All|-|Editor|-|1", "New|-|Translator|-|1",
                                  "Pair0|-|Editor|-|1", "Pair1|-|Editor|-|2", "Solo0|First|-|-|1",
                                  "Solo1|First|-|-|1", "Solo2|First|-|-|1", "Solo3|First|-|-|1"}));
}

}  // namespace
