// Opening a library through the object model as the host does (the live items listed, then
// each product's fields, title, notes and note positions read) costs a bounded number of
// statements per table, however many books the library holds, and reads what the file holds.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <map>
#include <string>

#include "DataStore.h"
#include "LibraryTestSupport.h"
#include "Product.h"
#include "Products.h"
#include "SQLiteDatabase.h"

using QZClient::Product;

namespace {

const char* const kTables[] = {
    "LibraryItemV2", "LibraryItemStateV2",    "LibraryProductV2",      "qzr_titles",
    "AnnotationV1",  "AnnotationPostitionV1", "qz_internal_link_table"};

class OpenLibraryTest : public librarytest::LibraryFixture {
  protected:
    // n books, each with its state, catalogue record, title and two notes with positions,
    // written by another program; every seventh book archived, every fifth item deleted.
    void storeBooks(int n) {
        storetest::RawDb raw(path);
        ASSERT_EQ(raw.exec("BEGIN"), SQLITE_OK);
        auto run = [&raw](const std::string& sql) { ASSERT_EQ(raw.exec(sql), SQLITE_OK) << sql; };
        const std::string stamps = "qz_created, qz_modified, qz_deleted, qz_uid";
        for (int i = 0; i < n; ++i) {
            const std::string b = std::to_string(i);
            const std::string ean = "'978" + std::to_string(1000000000 + i) + "'";
            run("INSERT INTO LibraryItemV2 (" + stamps + ", qz_ean, dateAdded) VALUES (1, 1, " +
                (i % 5 == 4 ? "1" : "0") + ", 'item" + b + "', " + ean + ", '" +
                std::to_string(1600000000000LL + (i * 7919LL) % n) + "')");
            run("INSERT INTO LibraryItemStateV2 (" + stamps +
                ", qz_ean, status) VALUES (1, 1, 0, "
                "'state" +
                b + "', " + ean + ", " + (i % 7 == 0 ? "'3'" : "'1'") + ")");
            run("INSERT INTO LibraryProductV2 (" + stamps + ", ean) VALUES (1, 1, 0, 'item" + b +
                "', " + ean + ")");
            run("INSERT INTO qz_internal_link_table (p_name, p_id, c_name, c_id, p_fieldname) "
                "VALUES ('LibraryItemV2', 'item" +
                b + "', 'LibraryProductV2', 'item" + b + "', 'item')");
            run("INSERT INTO qzr_titles (" + stamps + ", titles) VALUES (1, 1, 0, 'title" + b +
                "', 'Title " + b + "')");
            run("INSERT INTO qz_internal_link_table (p_name, p_id, c_name, c_id, p_fieldname) "
                "VALUES ('LibraryProductV2', 'item" +
                b + "', 'qzr_titles', 'title" + b + "', 'titles')");
            for (int k = 0; k < 2; ++k) {
                const std::string note = b + "-" + std::to_string(k);
                run("INSERT INTO AnnotationV1 (" + stamps + ", ean, note) VALUES (1, 1, 0, 'note" +
                    note + "', " + ean + ", 'Note " + note + "')");
                run("INSERT INTO AnnotationPostitionV1 (" + stamps +
                    ", startAbsOffset) VALUES (1, 1, 0, 'pos" + note + "', 'start " + note + "')");
                run("INSERT INTO qz_internal_link_table (p_name, p_id, c_name, c_id, "
                    "p_fieldname) VALUES ('AnnotationV1', 'note" +
                    note + "', 'AnnotationPostitionV1', 'pos" + note + "', 'rmsdkPostion')");
            }
        }
        ASSERT_EQ(raw.exec("COMMIT"), SQLITE_OK);
    }

    // What the host reads of the library, in one text per book, in the listing's order.
    std::vector<std::string> open() {
        std::vector<std::string> books;
        const QZClient::SearchCriteria live("LibraryItemV2", "qz_deleted", QZClient::SEARCH_EQUAL,
                                            "0");
        const QZClient::SortCriteria added("LibraryItemV2", "dateAdded", QZClient::SORT_ASC);
        for (Product& product : QZClient::Products().Find(live, added)) {
            std::string book = product.getEan() + " " + product["dateAdded"].getString() + " " +
                               product["status"].getString();
            std::list<std::string> titles;
            product.getTitles(titles);
            for (const std::string& title : titles) {
                book += " [" + title + "]";
            }
            std::list<QZClient::Annotation> notes;
            product.getAnnotations(notes);
            for (const QZClient::Annotation& note : notes) {
                book += " {" + note.getNote() + " @ " + note.position().getStartAbsOffset() + "}";
            }
            books.push_back(book);
        }
        return books;
    }

    // The statements run by an open from empty caches, by the table each reads.
    std::map<std::string, int> statementsOfAnOpen(std::vector<std::string>* books) {
        lib->clear();
        Product::s_cache.clear();
        sqlite3* db = QZInternal::DataStore::peekInstance()->getDatabase()->getHandle();
        storetest::StatementTrace trace(db);
        *books = open();
        std::map<std::string, int> counts;
        for (const std::string& statement : trace.statements) {
            for (const char* table : kTables) {
                const std::string name = table;
                if (statement.find("FROM \"" + name + "\"") != std::string::npos ||
                    statement.find("FROM " + name + " ") != std::string::npos ||
                    statement.find("JOIN \"" + name + "\"") != std::string::npos) {
                    ++counts[name];
                }
            }
        }
        return counts;
    }

    // The same, book by book, read with plain statements.
    std::vector<std::string> expected(int n) {
        std::vector<std::pair<long long, std::string>> books;
        for (int i = 0; i < n; ++i) {
            if (i % 5 == 4) {
                continue;
            }
            const std::string b = std::to_string(i);
            std::string book = "978" + std::to_string(1000000000 + i) + " " +
                               std::to_string(1600000000000LL + (i * 7919LL) % n) + " " +
                               (i % 7 == 0 ? "3" : "1") + " [Title " + b + "]";
            for (int k = 0; k < 2; ++k) {
                const std::string note = b + "-" + std::to_string(k);
                book += " {Note " + note + " @ start " + note + "}";
            }
            books.emplace_back(1600000000000LL + (i * 7919LL) % n, book);
        }
        std::sort(books.begin(), books.end());
        std::vector<std::string> out;
        for (const auto& book : books) {
            out.push_back(book.second);
        }
        return out;
    }
};

// The statements per table are about the same for a library of 600 books and one of 1,800: a
// bounded number for each table, not a number per book; the open reads what a plain reading gives,
// from empty caches and again from full ones.
TEST_F(OpenLibraryTest, StatementsPerTableDoNotGrowWithTheBooks) {
    std::map<std::string, int> counts[2];
    const int sizes[] = {600, 1800};
    for (int k = 0; k < 2; ++k) {
        if (k > 0) {
            reopen();
            storetest::RawDb raw(path);
            for (const char* table : kTables) {
                ASSERT_EQ(raw.exec(std::string("DELETE FROM ") + table), SQLITE_OK);
            }
        }
        storeBooks(sizes[k]);
        std::vector<std::string> books;
        counts[k] = statementsOfAnOpen(&books);
        EXPECT_EQ(books, expected(sizes[k]));
        EXPECT_EQ(open(), books);  // again, from the full caches
    }
    for (const char* table : kTables) {
        // A statement more or less, as the lookups before a whole read fall; never per book.
        EXPECT_LE(std::abs(counts[1][table] - counts[0][table]), 2) << table;
        EXPECT_LE(counts[1][table], static_cast<int>(QZInternal::DBTable::kWholeReadAfter) + 8)
            << table;
    }
}

// A listing of many items that the cache lacks reads the item table in one statement rather
// than item by item; one that finds them cached reads it no more. A listing too short to pay
// for reading the table whole looks its items up one by one, as before.
TEST_F(OpenLibraryTest, AListingOfManyItemsReadsTheItemTableOnce) {
    storeBooks(600);
    std::vector<std::string> books;
    std::map<std::string, int> cold = statementsOfAnOpen(&books);
    EXPECT_EQ(books, expected(600));
    // The listing's own search and a whole read or two (the first open of this file makes
    // the search indexes, which the table's snapshot does not outlive); no lookup by uid.
    EXPECT_LE(cold["LibraryItemV2"], 3);
    sqlite3* db = QZInternal::DataStore::peekInstance()->getDatabase()->getHandle();
    {
        storetest::StatementTrace trace(db);
        EXPECT_EQ(open(), books);
        for (const std::string& statement : trace.statements) {
            EXPECT_EQ(statement.find("SELECT * FROM \"LibraryItemV2\""), std::string::npos)
                << statement;
        }
    }

    reopen();
    storetest::RawDb raw(path);
    for (const char* table : kTables) {
        ASSERT_EQ(raw.exec(std::string("DELETE FROM ") + table), SQLITE_OK);
    }
    storeBooks(20);
    std::vector<std::string> few;
    std::map<std::string, int> fewCounts = statementsOfAnOpen(&few);
    EXPECT_EQ(few, expected(20));
    storetest::StatementTrace trace(
        QZInternal::DataStore::peekInstance()->getDatabase()->getHandle());
    lib->clear();
    Product::s_cache.clear();
    EXPECT_EQ(open(), few);
    for (const std::string& statement : trace.statements) {
        EXPECT_EQ(statement.find("SELECT * FROM \"LibraryItemV2\" ORDER BY rowid"),
                  std::string::npos)
            << statement;
    }
    EXPECT_GT(fewCounts["LibraryItemV2"], 2);
}

// A book another program adds, changes or removes after an open is seen by the next one, though
// the tables were read whole.
TEST_F(OpenLibraryTest, AnotherProgramsChangesAreSeenByTheNextOpen) {
    storeBooks(600);
    std::vector<std::string> before = open();
    storetest::RawDb raw(path);
    ASSERT_EQ(raw.exec("UPDATE LibraryItemStateV2 SET status = '3' WHERE qz_uid = 'state1'"),
              SQLITE_OK);
    ASSERT_EQ(raw.exec("UPDATE AnnotationV1 SET note = 'Changed' WHERE qz_uid = 'note2-0'"),
              SQLITE_OK);
    Product::s_cache.clear();
    lib->clear();
    std::vector<std::string> after = open();
    ASSERT_EQ(after.size(), before.size());
    std::vector<std::string> want = expected(600);
    for (std::string& book : want) {
        if (book.compare(0, 14, "9781000000001 ") == 0) {
            book.replace(book.find(" 1 [Title 1]"), 12, " 3 [Title 1]");
        }
        size_t note = book.find("{Note 2-0 @");
        if (note != std::string::npos) {
            book.replace(note, 9, "{Changed");
        }
    }
    EXPECT_EQ(after, want);
}

}  // namespace
