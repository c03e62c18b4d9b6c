// A batch of changes pins the rows, finds and links it will ask about in a few statements and is
// answered from them: as the file would answer, while the librarian's own writes keep the view
// true, and from the file again once something writes behind the view's back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "BatchView.h"
#include "DataStore.h"
#include "KVTree.h"
#include "Librarian.h"
#include "SQLiteDatabase.h"
#include "StoreTestSupport.h"

using namespace QZInternal;

namespace {

class BatchTest : public storetest::LibrarianFixture {
  protected:
    // Pins every row of the count, one absent uid, the finds of two names and the families.
    void pinAll(int count) {
        std::set<std::string> uids{"absent"};
        std::set<ObjectRef> families;
        for (int i = 0; i < count; ++i) {
            uids.insert("r" + std::to_string(i));
            families.insert(ObjectRef("r" + std::to_string(i), "LinkV1"));
        }
        lib->pinRows("LinkV1", uids);
        lib->pinFind("LinkV1", "name", {"name 3", "name 4"});
        lib->pinFamilies(families);
    }

    std::list<std::string> find(const std::string& value) {
        return lib->find(FindCriteria("LinkV1", "name", value));
    }
};

// Rows, finds and links of what was pinned cost no read of a row or a link, however many there are,
// and answer what the file holds.
TEST_F(BatchTest, PinnedLookupsRunNoStatementAndAnswerAsTheFile) {
    storeLinkRows(400, true);
    Librarian::LibrarianAutoLockAndTransaction store(true, true);
    Librarian::Batch batch(*lib);
    pinAll(400);
    storetest::StatementTrace trace(handle());
    for (int i = 0; i < 400; ++i) {
        const std::string uid = "r" + std::to_string(i);
        EXPECT_TRUE((*lib)["LinkV1"].hasRow(uid));
        EXPECT_EQ((*lib)["LinkV1"][uid]["name"].getString(), "name " + std::to_string(i % 10));
        if (i % 2 == 0) {
            std::map<std::string, std::string> children = lib->findChildren("LinkV1", uid, "");
            EXPECT_EQ(
                children,
                (std::map<std::string, std::string>{{"r" + std::to_string(i + 1), "LinkV1"}}));
            EXPECT_EQ(lib->countParentLinks("LinkV1", uid), 0);
        } else {
            EXPECT_EQ(lib->findParent("LinkV1", uid),
                      ObjectRef("r" + std::to_string(i - 1), "LinkV1"));
            EXPECT_EQ(lib->getParentFieldname("LinkV1", "r" + std::to_string(i - 1), "LinkV1", uid),
                      "child");
        }
    }
    EXPECT_FALSE((*lib)["LinkV1"].hasRow("absent"));
    EXPECT_EQ(find("name 3").size(), 40u);
    // The first use of the table object looks its table up once; no row or link is read.
    int reads = 0;
    for (const std::string& statement : trace.statements) {
        reads += statement.find("sqlite_master") == std::string::npos;
    }
    EXPECT_EQ(reads, 0) << trace.statements.back();
}

// The librarian's own writes are followed (a link added and removed, a row removed, a row
// saved); a write behind the view's back ends it, and the file answers from there on.
TEST_F(BatchTest, FollowedWritesKeepTheViewTrueAndOthersEndIt) {
    storeLinkRows(40, true);
    Librarian::LibrarianAutoLockAndTransaction store(true, true);
    Librarian::Batch batch(*lib);
    pinAll(40);
    ASSERT_EQ(lib->addLink("LinkV1", "r0", "LinkV1", "r3", "other"), kReturnCode_OK);
    EXPECT_EQ(lib->findChildren("LinkV1", "r0", "").size(), 2u);
    EXPECT_EQ(lib->findChildren("LinkV1", "r0", "other"),
              (std::map<std::string, std::string>{{"r3", "LinkV1"}}));
    EXPECT_EQ(lib->countParentLinks("LinkV1", "r3"), 2);
    EXPECT_EQ(lib->countLinks("LinkV1", "r0", "LinkV1", "r3"), 1);
    ASSERT_EQ(lib->removeLink("LinkV1", "r2", "LinkV1", "r3"), kReturnCode_OK);
    EXPECT_EQ(lib->findParent("LinkV1", "r3"), ObjectRef("r0", "LinkV1"));
    EXPECT_TRUE(lib->findChildren("LinkV1", "r2", "").empty());

    ASSERT_EQ(lib->remove("LinkV1", "r5"), kReturnCode_OK);
    EXPECT_FALSE((*lib)["LinkV1"].hasRow("r5"));
    EXPECT_TRUE(lib->findChildren("LinkV1", "r4", "").empty());
    EXPECT_EQ(find("name 5"), (std::list<std::string>{"r15", "r25", "r35"}));

    DBRow& saved = (*lib)["LinkV1"]["r14"];
    saved["name"] = "name 3";
    ASSERT_EQ(saved.save(true), kReturnCode_OK);
    EXPECT_EQ(find("name 3"), (std::list<std::string>{"r13", "r14", "r23", "r3", "r33"}));
    EXPECT_EQ(find("name 4"), (std::list<std::string>{"r24", "r34", "r4"}));

    // Behind the view's back: a changed row, a new link, a removed row.
    {
        DataStore::DataStoreAutoTransaction ds(false);
        ASSERT_FALSE(ds->execute("UPDATE LinkV1 SET name = 'late' WHERE qz_uid = 'r7'").failed());
        ASSERT_FALSE(ds->execute("DELETE FROM LinkV1 WHERE qz_uid = 'r9'").failed());
        ASSERT_FALSE(ds->execute("INSERT INTO qz_internal_link_table (p_name, p_id, c_name, "
                                 "c_id, p_fieldname) VALUES ('LinkV1', 'r6', 'LinkV1', 'r11', "
                                 "'child')")
                         .failed());
    }
    EXPECT_EQ((*lib)["LinkV1"]["r7"]["name"].getString(), "late");
    EXPECT_FALSE((*lib)["LinkV1"].hasRow("r9"));
    EXPECT_EQ(find("late"), (std::list<std::string>{"r7"}));
    EXPECT_EQ(lib->findChildren("LinkV1", "r6", "").size(), 2u);
    EXPECT_EQ(lib->countParentLinks("LinkV1", "r11"), 2);
    // What the view followed is what the file holds: the link removed by its row, the one added.
    EXPECT_TRUE(lib->findChildren("LinkV1", "r2", "").empty());
    EXPECT_EQ(lib->countLinks("LinkV1", "r0", "LinkV1", "r3"), 1);
    EXPECT_EQ(lib->countParentLinks("LinkV1", "r3"), 1);
}

// A family walked one level a round: a key the round already holds, or an earlier one, is not
// asked about again (a cycle back to the root ends the walk), and every link of the family
// answers from the view afterwards. Cases: the root alone; the root and a descendant, with a
// second type under the root's uid.
TEST_F(BatchTest, FamiliesAreWalkedOnceALevelAndAnswerAsTheFile) {
    storeLinkRows(4);
    const char* const links[][2] = {
        {"r0", "r1"}, {"r0", "r2"}, {"r1", "r2"}, {"r2", "r3"}, {"r3", "r0"}};
    for (const auto& pair : links) {
        link("LinkV1", pair[0], "LinkV1", pair[1], "child");
    }
    struct Case {
        std::set<ObjectRef> roots;
        int rounds;
    };
    const Case cases[] = {
        {{ObjectRef("r0", "LinkV1")}, 3},
        {{ObjectRef("r0", "LinkV1"), ObjectRef("r2", "LinkV1"), ObjectRef("r0", "OtherV1")}, 2},
    };
    for (const Case& c : cases) {
        Librarian::LibrarianAutoLockAndTransaction store(true, true);
        Librarian::Batch batch(*lib);
        {
            storetest::StatementTrace trace(handle());
            lib->pinFamilies(c.roots);
            // Each round reads the links of its keys as parents and as children.
            EXPECT_EQ(trace.count("SELECT rowid, c_id"), 2 * c.rounds) << c.roots.size();
        }
        storetest::StatementTrace trace(handle());
        EXPECT_EQ(lib->findChildren("LinkV1", "r0", "child"),
                  (std::map<std::string, std::string>{{"r1", "LinkV1"}, {"r2", "LinkV1"}}));
        EXPECT_EQ(lib->findChildren("LinkV1", "r1", "child"),
                  (std::map<std::string, std::string>{{"r2", "LinkV1"}}));
        EXPECT_EQ(lib->countParentLinks("LinkV1", "r2"), 2);
        EXPECT_EQ(lib->countParentLinks("LinkV1", "r0"), 1);
        EXPECT_EQ(lib->findParent("LinkV1", "r3"), ObjectRef("r2", "LinkV1"));
        EXPECT_EQ(trace.count("SELECT"), 0) << c.roots.size();
    }
}

// Pinned links and rows are read in whatever order the statements give them, not sorted by
// row: a batch still answers as the file does where that order matters, whatever order the
// uids sort in against their rows. A child's parents come in reverse uid order and one parent
// uid under two types (the later link stands); a uid held by two rows (the first stands).
TEST_F(BatchTest, PinnedLinksAndRowsAnswerAsTheFileWhateverOrderTheUidsSortIn) {
    storeLinkRows(6);
    link("LinkV1", "r5", "LinkV1", "r0", "child");
    link("LinkV1", "r3", "LinkV1", "r0", "other");
    link("OtherV1", "r3", "LinkV1", "r0", "child");
    link("LinkV1", "r5", "LinkV1", "r4", "child");
    link("LinkV1", "r1", "LinkV1", "r4", "child");
    {
        storetest::RawDb raw(path);
        ASSERT_EQ(raw.exec("INSERT INTO LinkV1 (qz_uid, qz_deleted, name) VALUES ('r2', 0, "
                           "'second')"),
                  SQLITE_OK);
    }
    struct Answers {
        ObjectRef parentOf0, parentOf4;
        int parentsOf0, parentsOf4;
        std::string field;
        std::string names[6];
        bool operator==(const Answers& o) const {
            return parentOf0 == o.parentOf0 && parentOf4 == o.parentOf4 &&
                   parentsOf0 == o.parentsOf0 && parentsOf4 == o.parentsOf4 && field == o.field &&
                   std::equal(names, names + 6, o.names);
        }
    };
    auto ask = [this]() {
        Answers a;
        a.parentOf0 = lib->findParent("LinkV1", "r0");
        a.parentOf4 = lib->findParent("LinkV1", "r4");
        a.parentsOf0 = lib->countParentLinks("LinkV1", "r0");
        a.parentsOf4 = lib->countParentLinks("LinkV1", "r4");
        a.field = lib->getParentFieldname("LinkV1", "r3", "LinkV1", "r0");
        for (int i = 0; i < 6; ++i) {
            a.names[i] = (*lib)["LinkV1"]["r" + std::to_string(i)]["name"].getString();
        }
        return a;
    };
    Answers file;
    {
        Librarian::LibrarianAutoLockAndTransaction store(true, true);
        file = ask();
        lib->clear();
    }
    EXPECT_EQ(file.names[2], "name 2");
    std::set<std::string> uids;
    std::set<ObjectRef> families;
    for (int i = 5; i >= 0; --i) {
        uids.insert("r" + std::to_string(i));
        families.insert(ObjectRef("r" + std::to_string(i), "LinkV1"));
    }
    Librarian::LibrarianAutoLockAndTransaction store(true, true);
    Librarian::Batch batch(*lib);
    lib->pinRows("LinkV1", uids);
    lib->pinFamilies(families);
    storetest::StatementTrace trace(handle());
    Answers pinned = ask();
    // Nothing but the table's own lookup is read (see above).
    for (const std::string& statement : trace.statements) {
        EXPECT_NE(statement.find("sqlite_master"), std::string::npos) << statement;
    }
    EXPECT_TRUE(pinned == file);
    EXPECT_EQ(pinned.parentOf0, file.parentOf0);
    EXPECT_EQ(pinned.parentOf4, file.parentOf4);
    EXPECT_EQ(pinned.names[2], "name 2");
}

// Without a transaction no batch opens: everything is asked of the file, as before.
TEST_F(BatchTest, WithoutATransactionNothingIsPinned) {
    storeLinkRows(10, true);
    Librarian::Batch batch(*lib);
    pinAll(10);
    storetest::StatementTrace trace(handle());
    EXPECT_TRUE((*lib)["LinkV1"].hasRow("r1"));
    EXPECT_GT(trace.count("SELECT"), 0);
}

// A key pinned on one side answers for that side only; a fresh key for both. Only a pinned side
// may answer from the view: the other still holds links the view never read.
TEST(BatchViewPins, EachSideIsPinnedOnItsOwn) {
    BatchView view;
    BatchView::Key parent("LinkV1", "p"), child("LinkV1", "c"), fresh("LinkV1", "f");
    view.pinParent(parent);
    view.pinChild(child);
    view.pinBoth(fresh);
    EXPECT_TRUE(view.parentPinned(parent));
    EXPECT_FALSE(view.childPinned(parent));
    EXPECT_FALSE(view.parentPinned(child));
    EXPECT_TRUE(view.childPinned(child));
    EXPECT_TRUE(view.parentPinned(fresh) && view.childPinned(fresh));
    view.pinChild(parent);
    EXPECT_TRUE(view.parentPinned(parent) && view.childPinned(parent));
    EXPECT_FALSE(view.parentPinned(BatchView::Key("LinkV1", "other")));
    EXPECT_FALSE(view.childPinned(BatchView::Key("OtherV1", "p")));
}

// The view keeps its own copy of a link's texts (the caller's go away), each row once however
// often it is read, in row order by either side; deletes take it off both sides, and a key's
// row and links are known apart (forgetting the row keeps the links).
TEST(BatchViewLinks, RowsAreKeptOnceInRowOrderAndErasedFromBothSides) {
    BatchView view;
    const BatchView::Key parent("BookV1", "p"), shared("NameV1", "s"), other("BookV1", "q");
    view.pinParent(parent);
    view.pinChild(shared);
    auto add = [&view](long long rowid, const std::string& p, const std::string& c) {
        std::string parentId = p, childId = c, field = "names", book = "BookV1", name = "NameV1";
        BatchView::Link link{childId, name, parentId, book, field, true, true, true};
        view.addLink(rowid, link);
        parentId.assign(40, 'x');  // the view holds its own texts
        childId.assign(40, 'y');
    };
    add(7, "q", "s");   // the shared child's link from another book
    add(5, "p", "s");   // read for the parent, out of row order
    add(5, "p", "s");   // the same row read again for the child
    add(9, "p", "t");   // a child of the parent that is not pinned itself
    add(11, "q", "u");  // names no pinned side: the database answers for it
    std::vector<std::string> children;
    for (const BatchView::Link* link : view.ofParent(parent)) {
        children.push_back(std::string(link->childId) + "/" + std::string(link->field));
    }
    EXPECT_EQ(children, (std::vector<std::string>{"s/names", "t/names"}));
    std::vector<std::string> parents;
    for (const BatchView::Link* link : view.ofChild(shared)) {
        parents.push_back(std::string(link->parentId));
    }
    EXPECT_EQ(parents, (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(view.countOfChild(shared), 2u);
    EXPECT_EQ(view.between(parent, shared), (std::set<long long>{5}));
    EXPECT_TRUE(view.ofParent(BatchView::Key("BookV1", "q")).size() == 1);  // row 7, by the child
    EXPECT_TRUE(view.between(other, BatchView::Key("NameV1", "u")).empty());

    view.setRow("BookV1", "p", BatchView::Row{BatchView::kStored, nullptr});
    view.rowUnknown("BookV1", "p");
    EXPECT_EQ(view.row("BookV1", "p").state, BatchView::kUnknown);
    EXPECT_EQ(view.ofParent(parent).size(), 2u);

    view.eraseLink(parent, shared);
    EXPECT_EQ(view.countOfChild(shared), 1u);
    EXPECT_EQ(view.ofParent(parent).size(), 1u);
    EXPECT_FALSE(view.noLinksAsChild(shared));
    view.eraseChild(shared);
    EXPECT_TRUE(view.noLinksAsChild(shared));
    EXPECT_TRUE(view.ofParent(other).empty());
    EXPECT_FALSE(view.noLinksAsParent(parent));  // row 9 is left
    view.eraseParent(parent);
    EXPECT_TRUE(view.noLinksAsParent(parent));
    EXPECT_FALSE(view.noLinksAsParent(other));  // never pinned: not known
    // A rowid read again after its row went is a new row.
    add(5, "p", "s");
    EXPECT_EQ(view.countOfChild(shared), 1u);

    view.pinFresh("BookV1", "new");
    EXPECT_EQ(view.row("BookV1", "new").state, BatchView::kAbsent);
    EXPECT_TRUE(view.noLinksAsParent(BatchView::Key("BookV1", "new")) &&
                view.noLinksAsChild(BatchView::Key("BookV1", "new")));
}

// Between the parts of a batch the view keeps only the children that several parents link (a
// contributor of many books), with every link they have, pinned as they were; the other keys
// are forgotten and answered by the file again, rows included, and pinning one of them again
// finds a link the shared child still holds as the same row.
TEST(BatchViewLinks, BetweenPartsOnlyChildrenOfSeveralParentsAreKept) {
    BatchView view;
    const BatchView::Key first("BookV1", "p"), second("BookV1", "q"), shared("NameV1", "s"),
        single("NameV1", "t");
    view.pinBoth(first);
    view.pinBoth(second);
    view.pinBoth(shared);
    view.pinBoth(single);
    auto add = [&view](long long rowid, const std::string& p, const std::string& c) {
        std::string parentId = p, childId = c, field = "names", book = "BookV1", name = "NameV1";
        view.addLink(rowid,
                     BatchView::Link{childId, name, parentId, book, field, true, true, true});
    };
    add(3, "p", "s");
    add(4, "p", "t");
    add(6, "q", "s");
    view.setRow("NameV1", "s", BatchView::Row{BatchView::kStored, nullptr});
    view.pinFind("BookV1", "title", "T", {"p"});

    view.keepSharedChildren();
    EXPECT_TRUE(view.childPinned(shared) && view.parentPinned(shared));
    std::vector<std::string> parents;
    for (const BatchView::Link* link : view.ofChild(shared)) {
        parents.push_back(std::string(link->parentId) + "/" + std::string(link->field));
    }
    EXPECT_EQ(parents, (std::vector<std::string>{"p/names", "q/names"}));
    EXPECT_EQ(view.between(second, shared), (std::set<long long>{6}));
    for (const BatchView::Key& gone : {first, second, single}) {
        EXPECT_FALSE(view.parentPinned(gone) || view.childPinned(gone)) << gone.second;
    }
    EXPECT_EQ(view.row("NameV1", "s").state, BatchView::kUnknown);
    std::list<std::string> found;
    EXPECT_FALSE(view.find("BookV1", "title", "T", found));

    // Pinned again, a book reads its links once more: the shared child's is the row it holds,
    // the other one a row of its own again.
    view.pinParent(first);
    add(3, "p", "s");
    add(4, "p", "t");
    EXPECT_EQ(view.ofParent(first).size(), 2u);
    EXPECT_EQ(view.countOfChild(shared), 2u);
    view.eraseLink(first, shared);
    EXPECT_EQ(view.countOfChild(shared), 1u);
    EXPECT_EQ(view.ofParent(first).size(), 1u);
    // A link erased through the child alone, its parent no longer pinned.
    view.eraseLink(second, shared);
    EXPECT_TRUE(view.noLinksAsChild(shared));
}

// A key's links stay in row order however many it has and in whatever order they are read:
// one past what a key holds in place, read backwards and shuffled, erased at either end and in
// the middle, the rest taken as a copy and then all erased at once.
TEST(BatchViewLinks, ManyLinksOfAKeyStayInRowOrder) {
    BatchView view;
    const BatchView::Key parent("BookV1", "p");
    view.pinParent(parent);
    auto add = [&view](long long rowid) {
        std::string childId = "c" + std::to_string(rowid), field = "names", book = "BookV1",
                    name = "NameV1", parentId = "p";
        view.addLink(rowid,
                     BatchView::Link{childId, name, parentId, book, field, true, true, true});
    };
    auto rows = [&view, &parent]() {
        std::vector<std::string> ids;
        for (const BatchView::Link* link : view.ofParent(parent)) {
            ids.emplace_back(link->childId);
        }
        return ids;
    };
    for (long long rowid : {5, 4, 3, 2, 1}) {
        add(rowid);
    }
    EXPECT_EQ(rows(), (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
    for (long long rowid : {40, 12, 33, 7, 25, 3, 18, 9, 30, 6}) {
        add(rowid);  // row 3 again: the same row
    }
    std::vector<std::string> expected;
    for (int rowid : {1, 2, 3, 4, 5, 6, 7, 9, 12, 18, 25, 30, 33, 40}) {
        expected.push_back("c" + std::to_string(rowid));
    }
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(view.countOfParent(parent), expected.size());
    for (const char* gone : {"c1", "c40", "c9"}) {
        view.eraseLink(parent, BatchView::Key("NameV1", gone));
        expected.erase(std::find(expected.begin(), expected.end(), gone));
    }
    EXPECT_EQ(rows(), expected);
    std::vector<const BatchView::Link*> kept = view.ofParent(parent);
    ASSERT_EQ(kept.size(), expected.size());
    EXPECT_EQ(std::string(kept.front()->childId), "c2");
    EXPECT_EQ(std::string(kept.back()->childId), "c33");
    view.eraseParent(parent);
    EXPECT_TRUE(view.noLinksAsParent(parent));
    EXPECT_TRUE(view.ofParent(parent).empty());
    add(41);
    EXPECT_EQ(rows(), (std::vector<std::string>{"c41"}));
}

// Among many rows, each is found again by its rowid after others went: a row read
// again is the same row, an erased one read again is a new one, and none is lost or doubled.
TEST(BatchViewLinks, RowsAreFoundByRowidAfterOthersGo) {
    BatchView view;
    const BatchView::Key parent("BookV1", "p");
    view.pinParent(parent);
    const int count = 1500;
    // Half of them in a row, half far apart by a power of two (the same place in a table of
    // rowids by hash).
    auto rowidOf = [](int i) { return static_cast<long long>(i % 2 ? i * 8192 : i) + 1; };
    auto add = [&view](long long rowid, int i) {
        std::string childId = "c" + std::to_string(i), field = "names", book = "BookV1",
                    name = "NameV1", parentId = "p";
        view.addLink(rowid,
                     BatchView::Link{childId, name, parentId, book, field, true, true, true});
    };
    for (int i = 0; i < count; ++i) {
        add(rowidOf(i), i);
    }
    for (int i = 0; i < count; i += 3) {
        view.eraseLink(parent, BatchView::Key("NameV1", "c" + std::to_string(i)));
    }
    EXPECT_EQ(view.countOfParent(parent), static_cast<size_t>(count - (count + 2) / 3));
    for (int i = count - 1; i >= 0; --i) {
        add(rowidOf(i), i);
    }
    EXPECT_EQ(view.countOfParent(parent), static_cast<size_t>(count));
    EXPECT_EQ(view.heldLinks(), static_cast<size_t>(count + (count + 2) / 3));
    long long last = 0;
    std::set<std::string> children;
    for (const BatchView::Link* link : view.ofParent(parent)) {
        children.emplace(link->childId);
        std::set<long long> rows =
            view.between(parent, BatchView::Key("NameV1", std::string(link->childId)));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_LT(last, *rows.begin());  // in row order
        last = *rows.begin();
    }
    EXPECT_EQ(children.size(), static_cast<size_t>(count));
}

// Part after part of a batch, the view holds the links and texts of what it keeps (a child of
// many parents and every link it has), not those of the parts before: each part's books and
// their own children go, the kept links come back as given, and a kept row read again is the
// same row.
TEST(BatchViewLinks, BetweenPartsTheViewHoldsOnlyWhatItKeeps) {
    BatchView view;
    const BatchView::Key shared("NameV1", "s");
    long long rowid = 0;
    std::vector<std::string> books;
    for (int part = 0; part < 20; ++part) {
        view.pinBoth(shared);
        for (int b = 0; b < 50; ++b) {
            std::string book = "book-" + std::to_string(part) + "-" + std::to_string(b);
            std::string own = "own-" + std::to_string(part) + "-" + std::to_string(b);
            view.pinBoth(BatchView::Key("BookV1", book));
            view.pinBoth(BatchView::Key("NameV1", own));
            std::string name = "NameV1", type = "BookV1", field = "names";
            view.addLink(++rowid, BatchView::Link{"s", name, book, type, field, true, true, true});
            view.addLink(++rowid, BatchView::Link{own, name, book, type, field, true, true, true});
            books.push_back(book);
        }
        view.keepSharedChildren();
        EXPECT_EQ(view.heldLinks(), books.size()) << part;
        // The books' uids, the shared child's, and the two types and the field.
        EXPECT_EQ(view.heldTexts(), books.size() + 4) << part;
    }
    std::vector<std::string> parents;
    for (const BatchView::Link* link : view.ofChild(shared)) {
        parents.emplace_back(link->parentId);
        EXPECT_EQ(link->childId, "s");
        EXPECT_EQ(link->childName, "NameV1");
        EXPECT_EQ(link->field, "names");
    }
    EXPECT_EQ(parents, books);
    // The first book's link to the shared child (row 1) read again for the book, pinned anew.
    view.pinParent(BatchView::Key("BookV1", books.front()));
    std::string name = "NameV1", type = "BookV1", field = "names";
    view.addLink(1, BatchView::Link{"s", name, books.front(), type, field, true, true, true});
    EXPECT_EQ(view.countOfChild(shared), books.size());
    EXPECT_EQ(view.ofParent(BatchView::Key("BookV1", books.front())).size(), 1u);
    view.eraseLink(BatchView::Key("BookV1", books.front()), shared);
    EXPECT_EQ(view.countOfChild(shared), books.size() - 1);
    EXPECT_EQ(view.heldLinks(), books.size());  // an erased link keeps its slot until the part ends
}

// The view keeps its own copy of every text whatever its size: empty, short, enough of them to
// fill several blocks of its store, one that fills a block past its end, one larger than a block,
// and one holding a NUL byte; each comes back byte for byte after the caller's copy is gone.
TEST(BatchViewLinks, TextsOfEverySizeComeBackAsGiven) {
    BatchView view;
    std::vector<std::string> uids;
    for (int i = 0; i < 4000; ++i) {
        uids.push_back("child-" + std::to_string(i) +
                       std::string(static_cast<size_t>(i % 61), 'c'));
    }
    uids.push_back(std::string());
    uids.push_back(std::string(30000, 'w'));
    uids.push_back(std::string(200000, 'h'));
    uids.push_back(std::string("nul\0inside", 11));
    const BatchView::Key parent("BookV1", "p");
    view.pinParent(parent);
    long long rowid = 0;
    for (const std::string& uid : uids) {
        std::string childId = uid, field = "names", book = "BookV1", name = "NameV1", pid = "p";
        BatchView::Link link{childId, name, pid, book, field, true, true, true};
        view.addLink(++rowid, link);
        childId.assign(childId.size(), '#');  // the caller's copy changes
    }
    std::vector<std::string> children;
    for (const BatchView::Link* link : view.ofParent(parent)) {
        children.emplace_back(link->childId);
        EXPECT_EQ(link->parentId, "p");
        EXPECT_EQ(link->field, "names");
    }
    EXPECT_EQ(children, uids);
}

// Links a batch makes (through a statement it keeps while open) are the rows and results the
// same calls give outside a batch: with and without a field, one made twice, one a trigger
// refuses and one after it; and the next batch makes links again.
TEST_F(BatchTest, LinksMadeInABatchAreThoseMadeOutsideIt) {
    storetest::RawDb raw(path);
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON qz_internal_link_table WHEN "
                       "NEW.c_id LIKE '%refused' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    auto makeLinks = [this](const std::string& prefix, bool batched) {
        Librarian::LibrarianAutoLockAndTransaction store(true, true);
        std::unique_ptr<Librarian::Batch> batch(batched ? new Librarian::Batch(*lib) : nullptr);
        std::vector<QZReturnCode> results;
        struct Link {
            const char* parent;
            const char* child;
            const char* field;
        } links[] = {
            {"book", "author", "contributors"},
            {"book", "title", ""},
            {"book", "author", "contributors"},
            {"book", "refused", "x"},
            {"shelf", "book", ""},
            {"shelf", "other", "items"},
        };
        for (const Link& link : links) {
            results.push_back(lib->addLink("LinkV1", prefix + link.parent, "ImageV1",
                                           prefix + link.child, link.field)
                                  .GetBaseCode());
        }
        return results;
    };
    std::vector<QZReturnCode> outside = makeLinks("o-", false);
    std::vector<QZReturnCode> inside = makeLinks("b-", true);
    std::vector<QZReturnCode> again = makeLinks("a-", true);
    EXPECT_EQ(inside, outside);
    EXPECT_EQ(again, outside);
    EXPECT_NE(outside[3], kReturnCode_OK);
    auto rowsOf = [&raw](const std::string& prefix) {
        return raw.rows(
            "SELECT p_name, substr(p_id, 3), c_name, substr(c_id, 3), quote(p_fieldname) FROM "
            "qz_internal_link_table WHERE p_id LIKE '" +
            prefix + "%' ORDER BY id");
    };
    EXPECT_EQ(rowsOf("o-").size(), 4u);
    EXPECT_EQ(rowsOf("b-"), rowsOf("o-"));
    EXPECT_EQ(rowsOf("a-"), rowsOf("o-"));
}

// Rows and links a batch removes (through statements it keeps while open) are those the same
// calls remove outside a batch: a row with its links, a family, a row whose DELETE a trigger
// refuses and the rows after it; and more tables than a batch keeps statements for.
TEST_F(BatchTest, RemovalsInABatchAreThoseMadeOutsideIt) {
    storetest::RawDb raw(path);
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON ImageV1 WHEN OLD.qz_uid LIKE "
                       "'%refused' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    const int kTables = static_cast<int>(Librarian::kBatchStatementsKept) + 6;
    auto store = [this, kTables](const std::string& prefix) {
        Librarian::LibrarianAutoLockAndTransaction guard(true, true);
        for (const char* uid : {"book", "shelf", "cover", "shared", "refused", "after"}) {
            (*lib)[uid == std::string("book") || uid == std::string("shelf") ? "LinkV1" : "ImageV1"]
                  [prefix + uid]["name"] = uid;
        }
        for (int t = 0; t < kTables; ++t) {
            (*lib)["Many" + std::to_string(t)][prefix + "row"]["name"] = "x";
        }
        ASSERT_EQ(lib->commit(true), kReturnCode_OK);
        lib->clear();
        lib->addLink("LinkV1", prefix + "shelf", "LinkV1", prefix + "book", "items");
        lib->addLink("LinkV1", prefix + "book", "ImageV1", prefix + "cover", "image");
        lib->addLink("LinkV1", prefix + "book", "ImageV1", prefix + "shared", "");
        lib->addLink("LinkV1", prefix + "shelf", "ImageV1", prefix + "shared", "");
    };
    auto removeAll = [this, kTables](const std::string& prefix, bool batched) {
        Librarian::LibrarianAutoLockAndTransaction guard(true, true);
        std::unique_ptr<Librarian::Batch> batch(batched ? new Librarian::Batch(*lib) : nullptr);
        std::vector<QZReturnCode> results;
        results.push_back(lib->removeFamily("LinkV1", prefix + "book").GetBaseCode());
        results.push_back(lib->remove("ImageV1", prefix + "refused").GetBaseCode());
        results.push_back(lib->remove("ImageV1", prefix + "after").GetBaseCode());
        results.push_back(lib->removeRow("LinkV1", prefix + "shelf").GetBaseCode());
        for (int t = 0; t < kTables; ++t) {
            results.push_back(
                lib->remove("Many" + std::to_string(t), prefix + "row").GetBaseCode());
        }
        return results;
    };
    auto left = [&raw, kTables](const std::string& prefix) {
        std::vector<std::vector<std::string>> rows;
        for (const char* table : {"LinkV1", "ImageV1"}) {
            for (auto& row : raw.rows("SELECT substr(qz_uid, 3) FROM " + std::string(table) +
                                      " WHERE qz_uid LIKE '" + prefix + "%' ORDER BY qz_uid")) {
                rows.push_back(row);
            }
        }
        for (auto& row : raw.rows("SELECT p_name, substr(p_id, 3), c_name, substr(c_id, 3) FROM "
                                  "qz_internal_link_table WHERE p_id LIKE '" +
                                  prefix + "%' OR c_id LIKE '" + prefix + "%' ORDER BY id")) {
            rows.push_back(row);
        }
        int many = 0;
        for (int t = 0; t < kTables; ++t) {
            many += std::stoi(raw.value("SELECT count(*) FROM Many" + std::to_string(t) +
                                        " WHERE qz_uid = '" + prefix + "row'"));
        }
        rows.push_back({std::to_string(many)});
        return rows;
    };
    for (const char* prefix : {"o-", "b-", "a-"}) {
        store(prefix);
    }
    std::vector<QZReturnCode> outside = removeAll("o-", false);
    std::vector<QZReturnCode> inside = removeAll("b-", true);
    std::vector<QZReturnCode> again = removeAll("a-", true);
    EXPECT_EQ(inside, outside);
    EXPECT_EQ(again, outside);
    EXPECT_NE(outside[1], kReturnCode_OK);
    EXPECT_EQ(outside[2], kReturnCode_OK);
    // The refused row stays; the others, their links and every table's row are gone.
    EXPECT_EQ(left("o-"), (std::vector<std::vector<std::string>>{{"refused"}, {"0"}}));
    EXPECT_EQ(left("b-"), left("o-"));
    EXPECT_EQ(left("a-"), left("o-"));
}

// A commit of rows the batch read writes only those that differ from what the file holds: a row
// equal to its stored one costs no statement; any difference is written as before, and so is
// every row the batch no longer vouches for. Each case: the row stored, then in a batch read,
// set to the new values (what else happens before the commit), committed.
TEST_F(BatchTest, ARowEqualToWhatTheFileHoldsIsNotWrittenAgain) {
    typedef std::map<std::string, std::string> Values;
    enum Meanwhile { kNothing, kSavedInTheMainCache, kDeletedBehindTheView };
    struct Case {
        const char* what;
        Values before;
        Values after;
        Meanwhile meanwhile;
        bool written;
        // name, note, typeof(note), qz_deleted, added (when made)
        std::vector<std::string> stored;
    };
    const Case cases[] = {
        {"the same values",
         {{"name", "a"}, {"note", "x"}},
         {{"name", "a"}, {"note", "x"}},
         kNothing,
         false,
         {"a", "x", "text", "0"}},
        // A text column compares bytes; the stamps (integers, "0000" set for 0) as numbers.
        {"digits in a text column",
         {{"name", "12"}},
         {{"name", "12"}},
         kNothing,
         false,
         {"12", "<NULL>", "null", "0"}},
        {"the same number in another form in a text column",
         {{"name", "12"}},
         {{"name", "012"}},
         kNothing,
         true,
         {"012", "<NULL>", "null", "0"}},
        {"a value changed",
         {{"name", "a"}, {"note", "x"}},
         {{"name", "b"}, {"note", "x"}},
         kNothing,
         true,
         {"b", "x", "text", "0"}},
        {"a value emptied",
         {{"name", "a"}, {"note", "x"}},
         {{"name", "a"}, {"note", ""}},
         kNothing,
         true,
         {"a", "<NULL>", "null", "0"}},
        {"an empty text stored (an empty value is NULL)",
         {{"name", "a"}, {"note", ""}},
         {{"name", "a"}, {"note", ""}},
         kNothing,
         true,
         {"a", "<NULL>", "null", "0"}},
        {"the deleted flag set",
         {{"name", "a"}},
         {{"name", "a"}, {"qz_deleted", "1"}},
         kNothing,
         true,
         {"a", "<NULL>", "null", "1"}},
        {"saved in the main cache since it was read",
         {{"name", "a"}},
         {{"name", "a"}},
         kSavedInTheMainCache,
         true,
         {"a", "<NULL>", "null", "0"}},
        {"deleted behind the view's back",
         {{"name", "a"}},
         {{"name", "a"}},
         kDeletedBehindTheView,
         true,
         {"a", "", "text", "0"}},  // inserted again: the NULL read as a text
        {"a column the file lacks",
         {{"name", "a"}},
         {{"name", "a"}, {"added", "v"}},
         kNothing,
         true,
         {"a", "<NULL>", "null", "0", "v"}},
        {"the same values, the column made",
         {{"name", "a"}},
         {{"name", "a"}},
         kNothing,
         false,
         {"a", "<NULL>", "null", "0", "<NULL>"}},
    };
    auto tree = [](const std::string& uid, const Values& values) {
        std::unique_ptr<KVTree> node(new KVTree(
            "HeldV1", new std::map<std::string, std::string>(values.begin(), values.end())));
        (*node->m_attributes)["qz_uid"] = uid;
        return node;
    };
    storetest::RawDb raw(path);
    bool made = false;
    int n = 0;
    for (const Case& c : cases) {
        const std::string uid = "h" + std::to_string(n++);
        lib->loadFromNode(*tree(uid, c.before), false);
        ASSERT_EQ(lib->commitSync(), kReturnCode_OK) << c.what;
        if (c.before.count("note") && c.before.at("note").empty()) {
            ASSERT_EQ(raw.value("SELECT typeof(note) FROM HeldV1 WHERE qz_uid = '" + uid + "'"),
                      "text")
                << c.what;
        }
        int writes = 0;
        {
            Librarian::LibrarianAutoLockAndTransaction store(true, true);
            Librarian::Batch batch(*lib);
            lib->pinRows("HeldV1", {uid});
            lib->loadFromNode(*tree(uid, c.after), false);
            if (c.meanwhile == kSavedInTheMainCache) {
                DBRow& row = (*lib)["HeldV1"][uid];
                row["name"] = "other";
                ASSERT_EQ(row.save(false), kReturnCode_OK) << c.what;
            } else if (c.meanwhile == kDeletedBehindTheView) {
                DataStore::DataStoreAutoTransaction ds(false);
                ASSERT_FALSE(ds->execute("DELETE FROM HeldV1 WHERE qz_uid = ?", {uid}).failed());
            }
            storetest::StatementTrace trace(handle());
            ASSERT_EQ(batch.commitSync(), kReturnCode_OK) << c.what;
            writes = trace.count("UPDATE \"HeldV1\"") + trace.count("insert into \"HeldV1\"");
        }
        lib->clear();
        EXPECT_EQ(writes > 0, c.written) << c.what;
        made = made || c.after.count("added");
        auto rows = raw.rows(std::string("SELECT name, note, typeof(note), qz_deleted") +
                             (made ? ", added" : "") + " FROM HeldV1 WHERE qz_uid = '" + uid + "'");
        EXPECT_EQ(rows, std::vector<std::vector<std::string>>{c.stored}) << c.what;
    }
}

}  // namespace
