// Tables of the main cache read whole once their lookups cost enough statements: the lookups
// that follow cost none, answer as the database would (SQLite's comparison rules included),
// and stop trusting what was read as soon as this program writes or another program commits.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DataStore.h"
#include "Librarian.h"
#include "SQLText.h"
#include "SQLiteDatabase.h"
#include "StoreTestSupport.h"

using namespace QZInternal;

namespace {

class WholeReadTest : public storetest::LibrarianFixture {
  protected:
    // Enough rows asked for one by one (none of them asked for before) that the table is read
    // whole.
    void readUntilWhole(const std::string& table) {
        for (unsigned long i = 0; i <= DBTable::kWholeReadAfter; ++i) {
            (*lib)[table]["absent-" + std::to_string(++m_asked)];
        }
    }
    unsigned long m_asked = 0;

    // Runs the statements on the file as another program would, in one transaction.
    void runRaw(const std::vector<std::string>& statements) {
        storetest::RawDb raw(path);
        ASSERT_EQ(raw.exec("BEGIN"), SQLITE_OK);
        for (const std::string& statement : statements) {
            ASSERT_EQ(raw.exec(statement), SQLITE_OK) << statement;
        }
        ASSERT_EQ(raw.exec("COMMIT"), SQLITE_OK);
    }

    std::list<std::string> find(const std::string& table, const std::string& column,
                                const std::string& value) {
        return lib->find(FindCriteria(table, column, value));
    }
};

// The statements of lookups stay bounded however many rows are looked up: past the whole read
// of the table, rows, uids and finds are answered from what it read.
TEST_F(WholeReadTest, LookupsPastTheWholeReadRunNoStatement) {
    storeLinkRows(600);
    readUntilWhole("LinkV1");
    storetest::StatementTrace trace(handle());
    for (int i = 0; i < 600; ++i) {
        const std::string uid = "r" + std::to_string(i);
        EXPECT_TRUE((*lib)["LinkV1"].hasRow(uid));
        EXPECT_EQ((*lib)["LinkV1"][uid]["name"].getString(), "name " + std::to_string(i % 10));
    }
    EXPECT_FALSE((*lib)["LinkV1"].hasRow("r600"));
    EXPECT_EQ(find("LinkV1", "name", "name 3").size(), 60u);
    EXPECT_EQ(find("LinkV1", "qz_deleted", "0").size(), 600u);
    std::string all;
    for (const std::string& statement : trace.statements) {
        all += statement + "\n";
    }
    EXPECT_EQ(trace.count("SELECT"), 0) << all;
}

// A parent's children leave out those whose last link names a type that is no plain
// identifier, asked of the database and of the link table read whole alike.
TEST_F(WholeReadTest, ChildrenOfUnusableTypesAreLeftOut) {
    // Stored behind the store's back: it makes no link of such a type itself.
    runRaw(
        {"INSERT INTO qz_internal_link_table (p_name, p_id, c_name, c_id, p_fieldname) VALUES "
         "('AnnotationV1', 'a1', 'LinkV1', 'c1', 'link'), "
         "('AnnotationV1', 'a1', 'bad type', 'c1', 'link'), "  // the later link of c1 decides
         "('AnnotationV1', 'a1', 'bad type', 'c2', 'link'), "
         "('AnnotationV1', 'a1', 'LinkV1', 'c2', 'link'), "
         "('AnnotationV1', 'a1', 'LinkV1', 'c3', 'other'), "
         "('AnnotationV1', 'a1', 'x;DROP', 'c4', 'other')"});
    const std::map<std::string, std::string> all{{"c2", "LinkV1"}, {"c3", "LinkV1"}};
    const std::map<std::string, std::string> linked{{"c2", "LinkV1"}};
    EXPECT_EQ(lib->findChildren("AnnotationV1", "a1", ""), all);
    EXPECT_EQ(lib->findChildren("AnnotationV1", "a1", "link"), linked);
    for (unsigned long i = 0; i <= DBTable::kWholeReadAfter; ++i) {
        lib->findChildren("AnnotationV1", "absent-" + std::to_string(i), "");
    }
    storetest::StatementTrace trace(handle());
    EXPECT_EQ(lib->findChildren("AnnotationV1", "a1", ""), all);
    EXPECT_EQ(lib->findChildren("AnnotationV1", "a1", "link"), linked);
    EXPECT_TRUE(lib->findChildren("AnnotationV1", "a1", "none").empty());
    EXPECT_EQ(trace.count("SELECT"), 0);
}

// Every find gives what the database gives, for stored values of each class in columns of
// each affinity, before the table is read whole and after.
TEST_F(WholeReadTest, FindsAnswerAsTheDatabaseCompares) {
    {
        storetest::RawDb raw(path);
        ASSERT_EQ(raw.exec("CREATE TABLE Mixed (id INTEGER PRIMARY KEY, qz_uid TEXT, qz_deleted "
                           "INTEGER, t TEXT, n INTEGER, r FLOAT, d DATE, b, c TEXT COLLATE "
                           "NOCASE)"),
                  SQLITE_OK);
        const char* rows[] = {
            "('a', 0, 'x', 0, 0, 0, 'x', 'X')",
            "('b', 1, '0', 1, 1.0, 1, 0, 'x')",
            "('c', 0, '', -7, 2.5, '2', 'y', 'y')",
            "('d', NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
            "('e', 0, 'x', 'abc', 'abc', '07', x'41', 'Y')",
            "('e', 1, 'y', 1, 1, 1, 1, 1)",  // a second row of one uid
            "(NULL, 0, 'z', 1000000000000000, 1e15, 3, 'z', 'z')",
            "(12, 0, 'w', 12, 12, 12, 12, 12)",
        };
        for (const char* row : rows) {
            ASSERT_EQ(raw.exec(std::string("INSERT INTO Mixed (qz_uid, qz_deleted, t, n, r, d, "
                                           "b, c) VALUES ") +
                               row),
                      SQLITE_OK)
                << row;
        }
    }
    const char* columns[] = {"qz_deleted", "t", "n", "r", "d", "b", "c", "QZ_DELETED"};
    const char* values[] = {"0",   "1",   "-7", "x",   "X",  "",   "00", "1.0", "-0",
                            "abc", "07",  "2",  "2.5", "A",  "12", "z",  "y",   "1000000000000000",
                            " 1",  "1e0", "+1", "0x1", "07 "};
    std::vector<std::list<std::string>> before;
    for (const char* column : columns) {
        for (const char* value : values) {
            before.push_back(find("Mixed", column, value));
        }
    }
    (*lib)["Mixed"];  // the table object exists, as a lookup of a row makes it
    readUntilWhole("Mixed");
    ASSERT_FALSE((*lib)["Mixed"].hasRow("absent"));
    size_t k = 0;
    for (const char* column : columns) {
        for (const char* value : values) {
            EXPECT_EQ(find("Mixed", column, value), before[k++])
                << column << " = '" << value << "'";
        }
    }
    // Two conditions at once, answered without the database; and a column the table lacks.
    FindCriteria both("Mixed", "t", "x");
    both.add("Mixed", "qz_deleted", "0");
    {
        storetest::StatementTrace trace(handle());
        EXPECT_EQ(lib->find(both), (std::list<std::string>{"a", "e"}));
        EXPECT_EQ(find("Mixed", "r", "1"), (std::list<std::string>{"b", "e"}));
        EXPECT_EQ(trace.count("SELECT"), 0);
    }
    EXPECT_TRUE(find("Mixed", "nothere", "1").empty());
    // A read of a uid stored twice finds the first row.
    EXPECT_EQ((*lib)["Mixed"]["e"]["t"].getString(), "x");
    EXPECT_FALSE((*lib)["Mixed"].hasRow("12x"));
}

// A table of many distinct values, so that the snapshot's index keeps many keys side by side:
// each find after the whole read gives exactly the rows the database gave, in its order, for
// values that are prefixes of one another and for pairs of conditions whose joined texts agree.
TEST_F(WholeReadTest, ManyDistinctValuesFindOnlyTheirOwnRows) {
    std::vector<std::string> statements{
        "CREATE TABLE Many (id INTEGER PRIMARY KEY, qz_uid TEXT, qz_deleted INTEGER, a TEXT, b "
        "TEXT)"};
    for (int i = 0; i < 3000; ++i) {
        // a: "1", "11", "111", ... up to six digits long; b splits some of them again.
        const std::string a =
            std::string(static_cast<size_t>(i % 6 + 1), '1') + std::to_string(i % 450);
        const std::string b = i % 3 == 0 ? a.substr(1) : std::string("x");
        statements.push_back("INSERT INTO Many (qz_uid, qz_deleted, a, b) VALUES ('u" +
                             std::to_string(i) + "', " + std::to_string(i % 2) + ", '" + a +
                             "', '" + b + "')");
    }
    runRaw(statements);
    std::vector<FindCriteria> asked;
    for (int k = 0; k < 460; ++k) {
        const std::string a =
            std::string(static_cast<size_t>(k % 7 + 1), '1') + std::to_string(k % 455);
        asked.emplace_back("Many", "a", a);
        FindCriteria pair("Many", "a", a.substr(0, a.size() - 1));
        pair.add("Many", "b", a.substr(a.size() - 1) + "x");
        asked.push_back(pair);
        FindCriteria live("Many", "a", a);
        live.add("Many", "qz_deleted", std::to_string(k % 2));
        asked.push_back(live);
    }
    std::vector<std::list<std::string>> before;
    size_t found = 0;
    for (const FindCriteria& criteria : asked) {
        before.push_back(lib->find(criteria));
        found += before.back().size();
    }
    ASSERT_GT(found, 1000u);  // the values asked for are mostly stored
    (*lib)["Many"];
    readUntilWhole("Many");
    storetest::StatementTrace trace(handle());
    for (size_t k = 0; k < asked.size(); ++k) {
        EXPECT_EQ(lib->find(asked[k]), before[k]) << k;
    }
    EXPECT_EQ(trace.count("SELECT"), 0);
}

// A row changed in the cache but not committed is found by its new value (in the cache) and by
// its stored one (in the database, here the snapshot), as before any whole read.
TEST_F(WholeReadTest, ChangedRowsAreFoundByBothValues) {
    storeLinkRows(300);
    readUntilWhole("LinkV1");
    (*lib)["LinkV1"]["r1"]["name"] = "renamed";
    (*lib)["LinkV1"]["new"]["name"] = "renamed";
    EXPECT_EQ(find("LinkV1", "name", "renamed"), (std::list<std::string>{"new", "r1"}));
    std::list<std::string> old = find("LinkV1", "name", "name 1");
    EXPECT_EQ(old.size(), 30u);
    EXPECT_EQ(std::count(old.begin(), old.end(), "r1"), 1);
}

// Another program's commit after the whole read is seen at the next lookup: new rows, changed
// values, removed rows.
TEST_F(WholeReadTest, AnotherProgramsCommitIsSeen) {
    storeLinkRows(300);
    readUntilWhole("LinkV1");
    ASSERT_FALSE((*lib)["LinkV1"].hasRow("late"));
    storetest::RawDb raw(path);
    ASSERT_EQ(raw.exec("INSERT INTO LinkV1 (qz_uid, name) VALUES ('late', 'name 3')"), SQLITE_OK);
    EXPECT_TRUE((*lib)["LinkV1"].hasRow("late"));
    EXPECT_EQ(find("LinkV1", "name", "name 3").size(), 31u);
    ASSERT_EQ(raw.exec("UPDATE LinkV1 SET name = 'other' WHERE qz_uid = 'r3'"), SQLITE_OK);
    EXPECT_EQ(find("LinkV1", "name", "other"), (std::list<std::string>{"r3"}));
    ASSERT_EQ(raw.exec("DELETE FROM LinkV1 WHERE qz_uid = 'r5'"), SQLITE_OK);
    EXPECT_FALSE((*lib)["LinkV1"].hasRow("r5"));
    // Read whole again later, the table answers without statements once more.
    readUntilWhole("LinkV1");
    storetest::StatementTrace trace(handle());
    EXPECT_TRUE((*lib)["LinkV1"].hasRow("late"));
    std::string all;
    for (const std::string& statement : trace.statements) {
        all += statement + "\n";
    }
    EXPECT_EQ(trace.count("SELECT"), 0) << all;
}

// This program's own writes end what the snapshot may answer: a commit, a removal, a script.
TEST_F(WholeReadTest, OwnWritesAreSeen) {
    storeLinkRows(300);
    readUntilWhole("LinkV1");
    (*lib)["LinkV1"]["mine"]["name"] = "name 4";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    lib->clear();
    readUntilWhole("LinkV1");
    EXPECT_EQ(find("LinkV1", "name", "name 4").size(), 31u);
    ASSERT_EQ(lib->removeRow("LinkV1", "r4"), kReturnCode_OK);
    EXPECT_EQ(find("LinkV1", "name", "name 4").size(), 30u);
    readUntilWhole("LinkV1");
    {
        DataStore::DataStoreAutoTransaction ds(false);
        ASSERT_EQ(ds->execute("UPDATE LinkV1 SET name = 'scripted' WHERE qz_uid = 'r14'"),
                  kReturnCode_OK);
    }
    EXPECT_EQ(find("LinkV1", "name", "scripted"), (std::list<std::string>{"r14"}));
    // A transaction taken back takes back what was read inside it.
    readUntilWhole("LinkV1");
    {
        Librarian::ScopedLock held(lib);  // the store's lock order: the librarian's first
        DataStore::DataStoreAutoTransaction ds(false);
        ASSERT_EQ(ds->begin(), kReturnCode_OK);
        ASSERT_EQ(ds->execute("UPDATE LinkV1 SET name = 'undone' WHERE qz_uid = 'r24'"),
                  kReturnCode_OK);
        lib->clear();
        readUntilWhole("LinkV1");
        EXPECT_EQ(find("LinkV1", "name", "undone").size(), 1u);
        ds->rollback();
    }
    EXPECT_TRUE(find("LinkV1", "name", "undone").empty());
}

// Inside a transaction that has written (as a merge's), no table is read whole: its next write
// would end what was read, and the cache would hold the whole table for nothing.
TEST_F(WholeReadTest, NoWholeReadInsideATransactionThatWrote) {
    storeLinkRows(600);
    Librarian::LibrarianAutoLockAndTransaction guard(true, true);
    link("LinkV1", "r0", "ImageV1", "i0");
    readUntilWhole("LinkV1");
    for (unsigned long i = 0; i <= DBTable::kWholeReadAfter; ++i) {
        lib->findChildren("ImagePairV1", "none", "");
    }
    storetest::StatementTrace trace(handle());
    EXPECT_TRUE((*lib)["LinkV1"].hasRow("r7"));
    EXPECT_EQ(lib->findChildren("LinkV1", "r0", "").size(), 1u);
    EXPECT_EQ(trace.count("SELECT"), 2);
}

// A file in write-ahead-log mode keeps no counter of commits: nothing is trusted, every lookup
// asks the database.
TEST_F(WholeReadTest, WriteAheadLogFilesAreAlwaysAsked) {
    storeLinkRows(300);
    {
        DataStore::DataStoreAutoTransaction ds(false);
        ASSERT_EQ(ds->execute("PRAGMA journal_mode=WAL"), kReturnCode_OK);
    }
    readUntilWhole("LinkV1");
    storetest::StatementTrace trace(handle());
    EXPECT_TRUE((*lib)["LinkV1"].hasRow("r7"));
    EXPECT_EQ(find("LinkV1", "name", "name 7").size(), 30u);
    EXPECT_GE(trace.count("SELECT"), 2);
}

// A table whose uid column compares as a number finds uids a text comparison would not: it is
// never answered from a whole read.
TEST_F(WholeReadTest, NumericUidTablesAreAlwaysAsked) {
    runRaw({"CREATE TABLE Numbered (id INTEGER PRIMARY KEY, qz_uid INTEGER, v TEXT)",
            "INSERT INTO Numbered (qz_uid, v) VALUES (7, 'seven')"});
    readUntilWhole("Numbered");
    EXPECT_TRUE((*lib)["Numbered"].hasRow("7"));
    EXPECT_EQ((*lib)["Numbered"]["7"]["v"].getString(), "seven");
}

// Rows made from a whole read are rows as any other read: their keys, their columns, a change
// written back, and the flags of a row merely read.
TEST_F(WholeReadTest, RowsFromAWholeReadBehaveAsReadRows) {
    storeLinkRows(300);
    readUntilWhole("LinkV1");
    DBRow& row = (*lib)["LinkV1"]["r2"];
    EXPECT_TRUE(row.isStored());
    EXPECT_FALSE(row.isPending());
    EXPECT_EQ(row.getId(), "r2");
    std::set<std::string> keys = row.getKeys();
    EXPECT_TRUE(keys.count("name"));
    EXPECT_TRUE(keys.count("url"));  // a column of the table, NULL in the row
    EXPECT_FALSE(keys.count("qz_uid"));
    EXPECT_TRUE(row.hasColumn("NAME"));
    ASSERT_NE(row.spelling("NaMe"), nullptr);
    EXPECT_EQ(*row.spelling("NaMe"), "name");
    ASSERT_FALSE(row.getColumns().empty());
    ASSERT_NE(row.spelling("NaMe"), nullptr);
    EXPECT_EQ(*row.spelling("NaMe"), "name");  // also once every column is a value
    row["name"] = "changed";
    ASSERT_EQ(lib->commit(true), kReturnCode_OK);
    storetest::RawDb raw(path);
    EXPECT_EQ(raw.value("SELECT name FROM LinkV1 WHERE qz_uid = 'r2'"), "changed");
    EXPECT_EQ(raw.value("SELECT count(*) FROM LinkV1"), "300");
}

// Every column of every row holds the text a plain read gives (NULL as ""), read row by row and
// read whole: values of every storage class, blobs holding NUL bytes, empty and long texts, and
// rows a hundred columns wide.
TEST_F(WholeReadTest, WholeReadRowsHoldWhatAPlainReadGives) {
    const int kColumns = 100;
    const int kRows = 300;
    {
        storetest::RawDb raw(path);
        std::string names;
        for (int c = 0; c < kColumns; ++c) {
            names += ", c" + std::to_string(c);
        }
        ASSERT_EQ(raw.exec("CREATE TABLE Wide (id INTEGER PRIMARY KEY, qz_uid TEXT, "
                           "qz_deleted INTEGER" +
                           names + ")"),
                  SQLITE_OK);
        ASSERT_EQ(raw.exec("BEGIN"), SQLITE_OK);
        for (int r = 0; r < kRows; ++r) {
            std::string values = "'w" + std::to_string(r) + "', 0";
            for (int c = 0; c < kColumns; ++c) {
                switch ((r + c) % 7) {
                    case 0:
                        values += ", NULL";
                        break;
                    case 1:
                        values += ", " + std::to_string((r - 150) * 1099511627776LL);
                        break;
                    case 2:
                        values += ", 2.5";
                        break;
                    case 3:
                        values += ", ''";
                        break;
                    case 4:
                        values += ", x'00410042'";
                        break;
                    case 5:
                        values += ", printf('%.*c', " + std::to_string(r * 17) + ", 'q')";
                        break;
                    default:
                        values += ", 'v" + std::to_string(r * kColumns + c) + "'";
                        break;
                }
            }
            ASSERT_EQ(raw.exec("INSERT INTO Wide (qz_uid, qz_deleted" + names + ") VALUES (" +
                               values + ")"),
                      SQLITE_OK);
        }
        ASSERT_EQ(raw.exec("COMMIT"), SQLITE_OK);
    }
    std::vector<std::vector<std::string>> expected;
    {
        storetest::RawDb raw(path);
        std::string names;
        for (int c = 0; c < kColumns; ++c) {
            names += ", c" + std::to_string(c);
        }
        expected = raw.rows("SELECT qz_uid" + names + " FROM Wide ORDER BY id");
    }
    ASSERT_EQ(expected.size(), static_cast<size_t>(kRows));
    auto check = [&](const char* how) {
        SCOPED_TRACE(how);
        for (const std::vector<std::string>& row : expected) {
            DBRow& cached = (*lib)["Wide"][row[0]];
            ASSERT_TRUE(cached.isStored()) << row[0];
            EXPECT_EQ(cached.getId(), row[0]);
            size_t seen = 0;
            cached.forEachColumn([&](const std::string& name, std::string_view text, sqlite_type,
                                     QZClient::QZValueType) {
                if (name.size() > 1 && name[0] == 'c') {
                    size_t c = std::stoul(name.substr(1));
                    const std::string& want = row[c + 1] == "<NULL>" ? std::string() : row[c + 1];
                    EXPECT_EQ(std::string(text), want) << row[0] << " " << name;
                    ++seen;
                }
            });
            EXPECT_EQ(seen, static_cast<size_t>(kColumns)) << row[0];
            for (int c = 0; c < kColumns; c += 9) {
                const std::string& want = row[c + 1] == "<NULL>" ? std::string() : row[c + 1];
                EXPECT_EQ(cached["c" + std::to_string(c)].getString(), want) << row[0] << " " << c;
            }
        }
    };
    check("row by row");
    lib->clear();
    readUntilWhole("Wide");
    ASSERT_NE((*lib)["Wide"].currentSnapshot(), nullptr);
    {
        storetest::StatementTrace trace(handle());
        check("read whole");
        EXPECT_EQ(trace.count("SELECT"), 0);
    }
}

// A row holds its identifier and deleted flag as columns once each, however the table spells
// them or when it lacks them, read row by row and read whole.
TEST_F(WholeReadTest, OwnColumnsAreHeldOnceHoweverTheTableSpellsThem) {
    const char* tables[] = {
        "CREATE TABLE Bare (id INTEGER PRIMARY KEY, qz_uid TEXT, note TEXT)",
        "CREATE TABLE Shout (id INTEGER PRIMARY KEY, qz_uid TEXT, QZ_DELETED INTEGER, note TEXT)",
        "CREATE TABLE Plain (id INTEGER PRIMARY KEY, qz_uid TEXT, qz_deleted INTEGER, note TEXT)",
    };
    std::vector<std::string> names;
    {
        storetest::RawDb raw(path);
        for (const char* table : tables) {
            ASSERT_EQ(raw.exec(table), SQLITE_OK);
            std::string name = std::string(table).substr(13);
            name = name.substr(0, name.find(' '));
            names.push_back(name);
            for (int r = 0; r < 300; ++r) {
                ASSERT_EQ(raw.exec("INSERT INTO " + name + " (qz_uid, note) VALUES ('o" +
                                   std::to_string(r) + "', 'n')"),
                          SQLITE_OK);
            }
        }
    }
    typedef std::vector<std::pair<std::string, std::string>> Columns;
    auto columnsOf = [this](const std::string& table) {
        Columns out;
        (*lib)[table]["o7"].forEachColumn(
            [&out](const std::string& name, std::string_view text, sqlite_type,
                   QZClient::QZValueType) { out.emplace_back(name, std::string(text)); });
        return out;
    };
    for (const std::string& table : names) {
        SCOPED_TRACE(table);
        Columns byRow = columnsOf(table);
        auto count = [&byRow](const std::string& name) {
            SQLText::NameLess less;
            return std::count_if(byRow.begin(), byRow.end(), [&](const auto& column) {
                return !less(column.first, name) && !less(name, column.first);
            });
        };
        EXPECT_EQ(count("qz_uid"), 1);
        EXPECT_EQ(count("qz_deleted"), 1);
        lib->clear();
        readUntilWhole(table);
        ASSERT_NE((*lib)[table].currentSnapshot(), nullptr);
        EXPECT_EQ(columnsOf(table), byRow);
        lib->clear();
    }
}

// The link table likewise: past its whole read, children, parents and fields are answered
// without statements, a link added (by this program or another) is seen, and links that only a
// text comparison tells apart stay apart.
TEST_F(WholeReadTest, LinksPastTheWholeReadRunNoStatementAndSeeChanges) {
    for (int i = 0; i < 300; ++i) {
        link("ImagePairV1", "pair" + std::to_string(i), "ImageV1", "small" + std::to_string(i),
             "smallImage");
    }
    link("ImagePairV1", "pair0", "ImageV1", "large0", "largeImage");
    for (unsigned long i = 0; i <= DBTable::kWholeReadAfter; ++i) {
        lib->findChildren("ImagePairV1", "none", "");
    }
    {
        storetest::StatementTrace trace(handle());
        EXPECT_EQ(lib->findChildren("ImagePairV1", "pair0", "smallImage"),
                  (std::map<std::string, std::string>{{"small0", "ImageV1"}}));
        EXPECT_EQ(lib->findChildren("ImagePairV1", "pair0", "").size(), 2u);
        EXPECT_EQ(lib->findParent("ImageV1", "small9"), ObjectRef("pair9", "ImagePairV1"));
        EXPECT_EQ(lib->getParentFieldname("ImagePairV1", "pair0", "ImageV1", "large0"),
                  "largeImage");
        EXPECT_EQ(lib->getParentFieldname("ImagePairV1", "pair1", "ImageV1", "large0"), "");
        EXPECT_EQ(lib->addLink("ImagePairV1", "pair3", "ImageV1", "small3", "other"),
                  kReturnCode_OK);
        EXPECT_EQ(trace.count("SELECT"), 0);
        EXPECT_EQ(trace.count("INSERT"), 0);
    }
    storetest::RawDb raw(path);
    ASSERT_EQ(raw.exec("INSERT INTO qz_internal_link_table (p_name, p_id, c_name, c_id) VALUES "
                       "('ImagePairV1', 'pair0', 'ImageV1', 'third')"),
              SQLITE_OK);
    EXPECT_EQ(lib->findChildren("ImagePairV1", "pair0", "").size(), 3u);
    EXPECT_EQ(lib->findChildren("ImagePairV1", "pair0", "smallImage").size(), 1u);  // NULL field
    // A parent uid stored as a number is not the text "7".
    ASSERT_EQ(raw.exec("INSERT INTO qz_internal_link_table (p_name, p_id, c_name, c_id) VALUES "
                       "('ImagePairV1', x'37', 'ImageV1', 'blob')"),
              SQLITE_OK);
    for (unsigned long i = 0; i <= DBTable::kWholeReadAfter; ++i) {
        lib->findChildren("ImagePairV1", "none", "");
    }
    EXPECT_TRUE(lib->findChildren("ImagePairV1", "7", "").empty());
    link("ImagePairV1", "pair0", "ImageV1", "fourth", "smallImage");
    EXPECT_EQ(lib->findChildren("ImagePairV1", "pair0", "smallImage").size(), 2u);
}

}  // namespace
