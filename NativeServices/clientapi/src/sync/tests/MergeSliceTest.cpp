// A reply merged a slice at a time stores what the same reply merged whole stores, whatever the
// slice: objects whose parts, shared contributors or replaced children fall in other slices,
// refused items, deletions and replacements, the change map; and a slice that cannot be
// committed takes back the whole reply.
#include <gtest/gtest.h>

#include <cstdint>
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
using synctest::MakeRawItem;

const std::vector<std::string> kRoots = {"LibraryItemV2", "LibraryItemStateV2", "AnnotationV1",
                                         "BookMarkV1",    "ReadPositionV1",     "ListSyncV1"};

class MergeSliceTest : public synctest::SyncFixture {
  protected:
    void TearDown() override {
        QZInternal::SyncService::SetMergeSliceItems(0);
        SyncFixture::TearDown();
    }

    // Merges the items under the lock and one transaction and commits them, as a caller does.
    // slice 0 merges the whole reply into the sync cache for the caller's commit; otherwise
    // slices of that many items are committed by the merge, and leftInCache says whether the
    // sync cache still held rows when it returned.
    ReturnCode mergeIn(const std::vector<qzsync::SyncItem>& items, size_t slice,
                       bool* leftInCache = nullptr) {
        QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, true);
        std::vector<const qzsync::SyncItem*> pointers = synctest::Pointers(items);
        ReturnCode result(kReturnCode_OK, std::string(), -1);
        if (slice == 0) {
            result =
                service().MergeSyncItems(pointers.data(), static_cast<int>(pointers.size()), 0);
        } else {
            QZInternal::SyncService::SetMergeSliceItems(slice);
            result = service().HandleSyncItems(pointers.data(), static_cast<int>(pointers.size()));
        }
        if (leftInCache) {
            *leftInCache = !store.getLib().getSyncTables().empty();
        }
        ReturnCode saved = store.getLib().commitSync();
        store.getLib().clear();
        QZInternal::SyncService::SetMergeSliceItems(0);
        return saved.failed() ? saved : result;
    }

    // The change map of the last merge with the prefix taken out.
    QZClient::LibraryChangeMap changes(const std::string& p) {
        QZClient::LibraryChangeMap out;
        for (const auto& kind : Changes()) {
            for (std::string name : kind.second) {
                for (size_t at = name.find(p); at != std::string::npos; at = name.find(p, at)) {
                    name.erase(at, p.size());
                }
                out[kind.first].insert(name);
            }
        }
        return out;
    }

    static qzsync::LibraryV2 book(const std::string& p, int i, int version) {
        std::vector<synctest::Author> authors{
            {p + "Author" + std::to_string(i % 3), "First", "Author"},
            {p + "Editor", "", "Editor"}};
        if (version > 0 && i % 2 == 1) {
            authors[0].last = p + "Other" + std::to_string(version);
        }
        return synctest::BookPayload(
            ean(p, i), p + "Title " + std::to_string(i) + "/" + std::to_string(version), authors);
    }
    static std::string ean(const std::string& p, int i) {
        return "978" + std::to_string(500 + i) + p;
    }
    // Adds bookmarks <p>m0 .. <p>m<n-1> to a reply, bookmark i on page i of book ean(p, i).
    static void AddBookmarks(qzsync::SyncResponseV1& reply, const std::string& p, int n) {
        for (int i = 0; i < n; ++i) {
            qzsync::BookMarkV1 mark = synctest::BookmarkPayload(ean(p, i), std::to_string(i));
            *reply.add_items() =
                MakeItem(qzsync::BOOKMARK, qzsync::ADD, p + "m" + std::to_string(i), "", &mark);
        }
    }

    // What is stored before the reply under test: books, notes, bookmarks, a list, and rows of
    // the user's (a bookmark whose ADD was never acknowledged, a list of their own).
    void stock(const std::string& p) {
        std::vector<qzsync::SyncItem> items;
        for (int i = 0; i < 6; ++i) {
            qzsync::LibraryV2 b = book(p, i, 0);
            qzsync::AnnotationV1 n =
                synctest::NotePayload(ean(p, i), p + "Note " + std::to_string(i), "/6/4");
            qzsync::BookMarkV1 m = synctest::BookmarkPayload(ean(p, i), std::to_string(i));
            items.push_back(
                MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, p + "b" + std::to_string(i), "", &b));
            items.push_back(
                MakeItem(qzsync::ANNOTATION, qzsync::ADD, p + "n" + std::to_string(i), "", &n));
            items.push_back(
                MakeItem(qzsync::BOOKMARK, qzsync::ADD, p + "m" + std::to_string(i), "", &m));
        }
        community::ListSyncV1 shelf =
            synctest::ListPayload(11, p + "Shelf", community::SHELF, {ean(p, 0), ean(p, 1)});
        items.push_back(MakeItem(qzsync::LIST, qzsync::ADD, p + "l0", "", &shelf));
        ASSERT_EQ(mergeIn(items, 0), kReturnCode_OK);
        Edit("BookMarkV1", p + "unacked", {{"ean", ean(p, 9)}, {"pageNumber", "1"}});
        Edit("ListSyncV1", p + "mine", {{"name", "mine"}, {"category", "1"}, {"qz_deleted", "0"}});
    }

    // The reply under test: updates with a contributor changed, new books sharing stored
    // contributors, a replacement and deletions, notes and bookmarks, lists, a lost
    // acknowledgement, and items that are refused, skipped or of no known action.
    static std::vector<qzsync::SyncItem> reply(const std::string& p) {
        std::vector<qzsync::SyncItem> items;
        for (int i = 0; i < 10; ++i) {
            const std::string b = p + "b" + std::to_string(i);
            qzsync::LibraryV2 payload = book(p, i, 1);
            int action = i < 6 ? qzsync::UPDATE : qzsync::ADD;
            if (i == 2) {
                action = qzsync::REPLACE;
            }
            if (i == 3) {
                items.push_back(MakeItem(qzsync::LIBRARYOBJECT, qzsync::DELETE, b, "", nullptr));
                continue;
            }
            items.push_back(MakeItem(qzsync::LIBRARYOBJECT, action, b, "", &payload));
            qzsync::AnnotationV1 n = synctest::NotePayload(
                ean(p, i), p + "Note " + std::to_string(i) + "/1", "/6/" + std::to_string(i));
            const std::string note = p + "n" + std::to_string(i);
            if (i == 1) {
                items.push_back(MakeItem(qzsync::ANNOTATION, qzsync::DELETE, note, "", nullptr));
            } else if (i % 2 == 0) {
                items.push_back(MakeItem(qzsync::ANNOTATION, i < 6 ? qzsync::UPDATE : qzsync::ADD,
                                         note, "", &n));
            }
        }
        qzsync::BookMarkV1 lost = synctest::BookmarkPayload(ean(p, 9), "9");
        items.push_back(MakeItem(qzsync::BOOKMARK, qzsync::ADD, p + "m9", p + "unacked", &lost));
        qzsync::BookMarkV1 moved = synctest::BookmarkPayload(ean(p, 0), "77");
        items.push_back(MakeItem(qzsync::BOOKMARK, qzsync::UPDATE, p + "m0", "", &moved));
        items.push_back(MakeItem(qzsync::BOOKMARK, qzsync::DELETE, p + "m4", "", nullptr));
        community::ListSyncV1 renamed =
            synctest::ListPayload(11, p + "Renamed", community::SHELF, {ean(p, 7)});
        items.push_back(MakeItem(qzsync::LIST, qzsync::UPDATE, p + "l0", "", &renamed));
        community::ListSyncV1 mine = synctest::ListPayload(13, p + "Mine", community::SHELF, {});
        items.push_back(MakeItem(qzsync::LIST, qzsync::ADD, p + "l1", p + "mine", &mine));
        community::ListSyncV1 fresh =
            synctest::ListPayload(14, p + "Fresh", community::SHELF, {ean(p, 8)});
        items.push_back(MakeItem(qzsync::LIST, qzsync::ADD, p + "l2", "", &fresh));
        // Refused: bytes that are no message, a book without its product, a state alone for no
        // stored item, no data; skipped: an unsupported category; an unknown action.
        qzsync::LibraryV2 noProduct = book(p, 20, 0);
        noProduct.mutable_library()->clear_item();
        qzsync::LibraryV2 stateAlone = synctest::BookPayload(ean(p, 21), "t", {}, false);
        items.push_back(
            MakeRawItem(qzsync::BOOKMARK, qzsync::UPDATE, p + "m1", "", "\x0a\xff\xff"));
        items.push_back(MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, p + "b20", "", &noProduct));
        items.push_back(MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, p + "b21", "", &stateAlone));
        items.push_back(MakeRawItem(qzsync::ANNOTATION, qzsync::ADD, p + "n22", "", ""));
        items.push_back(MakeItem(qzsync::DISPLAYTABLES, qzsync::ADD, p + "d23", "", &moved));
        items.push_back(synctest::WithWireValues(
            MakeItem(qzsync::BOOKMARK, qzsync::ADD, p + "m2", "", &moved), -1, 7));
        return items;
    }
};

// The whole reply merged as before, then the same run under another prefix with slices of 1, 2
// and 7 items and of the reply's size: the same objects, links and children, the same rows in
// every table and the same change map. Replies in which items share an identifier, or a read
// position comes with the books it names, are committed in one piece, to the same effect.
TEST_F(MergeSliceTest, SlicesStoreWhatTheWholeReplyStores) {
    auto positions = [](const std::string& p) {
        std::vector<qzsync::SyncItem> items;
        for (int i = 30; i < 34; ++i) {
            qzsync::LibraryV2 b = book(p, i, 0);
            qzsync::ReadPositionV1 at = synctest::PositionPayload(i, ean(p, i), "p" + p);
            items.push_back(
                MakeItem(qzsync::LIBRARYOBJECT, qzsync::ADD, p + "b" + std::to_string(i), "", &b));
            items.push_back(
                MakeItem(qzsync::READPOSITION, qzsync::ADD, p + "r" + std::to_string(i), "", &at));
        }
        qzsync::ReadPositionV1 stocked = synctest::PositionPayload(40, ean(p, 0), "q");
        items.push_back(MakeItem(qzsync::READPOSITION, qzsync::ADD, p + "r40", "", &stocked));
        return items;
    };
    auto twice = [](const std::string& p) {
        std::vector<qzsync::SyncItem> items;
        for (int version = 2; version < 4; ++version) {
            qzsync::LibraryV2 b = book(p, 1, version);
            qzsync::AnnotationV1 n = synctest::NotePayload(ean(p, 0), p + "again", "/6/9");
            items.push_back(MakeItem(qzsync::LIBRARYOBJECT, qzsync::UPDATE, p + "b1", "", &b));
            items.push_back(MakeItem(qzsync::ANNOTATION, qzsync::UPDATE, p + "n0", "", &n));
            items.push_back(MakeItem(qzsync::BOOKMARK, qzsync::DELETE, p + "m5", "", nullptr));
        }
        // Added and deleted in one reply: the deletion finds nothing stored yet.
        qzsync::BookMarkV1 m = synctest::BookmarkPayload(ean(p, 2), "50");
        items.push_back(MakeItem(qzsync::BOOKMARK, qzsync::ADD, p + "m50", "", &m));
        items.push_back(MakeItem(qzsync::BOOKMARK, qzsync::DELETE, p + "m50", "", nullptr));
        return items;
    };
    struct Run {
        std::vector<std::string> objects;
        std::vector<QZClient::LibraryChangeMap> changes;
        std::map<std::string, int> rows;
    };
    auto run = [&](const std::string& p, size_t slice, bool& sliced) {
        Run out;
        std::map<std::string, int> before = RowCounts();
        stock(p);
        const std::vector<std::vector<qzsync::SyncItem>> replies = {reply(p), positions(p),
                                                                    twice(p)};
        for (size_t r = 0; r < replies.size(); ++r) {
            bool left = false;
            EXPECT_EQ(mergeIn(replies[r], slice == SIZE_MAX ? replies[r].size() : slice, &left),
                      kReturnCode_OK)
                << p << " reply " << r;
            if (r == 0) {
                sliced = !left;
            }
            out.changes.push_back(changes(p));
        }
        out.objects = Objects(p, kRoots);
        for (const auto& table : RowCounts()) {
            out.rows[table.first] = table.second - before[table.first];
        }
        out.rows.erase("qz_value_types_table");  // the column types, learnt once for the file
        return out;
    };
    bool sliced = false;
    const Run whole = run("W-", 0, sliced);
    EXPECT_FALSE(sliced);
    // An object added and deleted in one reply is gone.
    EXPECT_EQ(Stored("BookMarkV1", "W-m50", "qz_uid"), "<none>");
    EXPECT_EQ(Stored("BookMarkV1", "W-m5", "qz_uid"), "<none>");
    // The reply's effects are all there.
    EXPECT_EQ(whole.changes[0].at("productRemoved"), (std::set<std::string>{ean("", 3)}));
    EXPECT_EQ(whole.changes[0].at("folderAdded"), (std::set<std::string>{"l2"}));
    EXPECT_EQ(whole.changes[0].at("folderUpdated"), (std::set<std::string>{"l0", "mine"}));
    EXPECT_GE(whole.objects.size(), 30u);
    const size_t slices[] = {1, 2, 7, SIZE_MAX};
    for (size_t slice : slices) {
        const std::string p = "S" + std::to_string(slice == SIZE_MAX ? 0 : slice) + "-";
        SCOPED_TRACE(p);
        const Run cut = run(p, slice, sliced);
        EXPECT_TRUE(sliced);
        EXPECT_EQ(cut.objects, whole.objects);
        EXPECT_EQ(cut.rows, whole.rows);
        ASSERT_EQ(cut.changes.size(), whole.changes.size());
        for (size_t r = 0; r < cut.changes.size(); ++r) {
            EXPECT_EQ(cut.changes[r], whole.changes[r]) << "reply " << r;
        }
    }
}

// A commit refused in the reply's last slice takes back all the merge wrote, in earlier slices
// too: the stored objects, the ones it deleted and the links are as before; the merge says so.
// Once the cause is gone the same reply merges.
TEST_F(MergeSliceTest, ASliceThatCannotBeCommittedTakesBackTheWholeReply) {
    const size_t slices[] = {2, 0};
    for (size_t slice : slices) {
        const std::string p = "F" + std::to_string(slice) + "-";
        SCOPED_TRACE(p);
        stock(p);
        std::vector<qzsync::SyncItem> items = reply(p);
        qzsync::BookMarkV1 last = synctest::BookmarkPayload(ean(p, 0), "last");
        items.push_back(MakeItem(qzsync::BOOKMARK, qzsync::ADD, p + "last", "", &last));
        const size_t size = slice == 0 ? items.size() : slice;
        const std::vector<std::string> objects = Objects(p, kRoots);
        const std::map<std::string, int> rows = RowCounts();
        ASSERT_EQ(Exec("CREATE TRIGGER refuse BEFORE INSERT ON BookMarkV1 WHEN NEW.guid = '" + p +
                       "last' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"),
                  SQLITE_OK);
        bool left = true;
        EXPECT_TRUE(mergeIn(items, size, &left).failed());
        EXPECT_FALSE(left);
        EXPECT_EQ(Objects(p, kRoots), objects);
        EXPECT_EQ(RowCounts(), rows);
        ASSERT_EQ(Exec("DROP TRIGGER refuse"), SQLITE_OK);
        EXPECT_EQ(mergeIn(items, size), kReturnCode_OK);
        EXPECT_EQ(Stored("BookMarkV1", p + "last", "pageNumber"), "last");
        EXPECT_EQ(Stored("BookMarkV1", p + "m4", "qz_uid"), "<none>");
    }
}

// A reply merged again over what it stored, in slices of two or in one, writes only what changed:
// the rows equal to their stored ones (the books' records, products and states, the contributors
// the books share across slices) run no UPDATE; the book whose service time moved has its item and
// state written, and a book's changed product is written too. The rest is as a first merge of
// the same items stores it.
TEST_F(MergeSliceTest, RowsEqualToWhatIsStoredAreNotWrittenAgain) {
    const size_t slices[] = {2, 6};
    for (size_t slice : slices) {
        const std::string p = "E" + std::to_string(slice) + "-";
        SCOPED_TRACE(p);
        auto items = [&p](int action, bool changed) {
            std::vector<qzsync::SyncItem> out;
            for (int i = 0; i < 6; ++i) {
                qzsync::LibraryV2 b = book(p, i, 0);
                if (changed && i == 4) {
                    b.mutable_library()->mutable_item()->set_publisher("Another");
                }
                out.push_back(MakeItem(qzsync::LIBRARYOBJECT, action, p + "b" + std::to_string(i),
                                       "", &b, changed && i == 3 ? 2000 : 1000));
            }
            return out;
        };
        ASSERT_EQ(mergeIn(items(qzsync::ADD, false), slice), kReturnCode_OK);
        const std::vector<std::string> first = Objects(p, kRoots);
        std::map<std::string, int> updates;
        {
            storetest::StatementTrace trace(
                QZInternal::DataStore::peekInstance()->getDatabase()->getHandle());
            ASSERT_EQ(mergeIn(items(qzsync::UPDATE, false), slice), kReturnCode_OK);
            ASSERT_EQ(mergeIn(items(qzsync::UPDATE, true), slice), kReturnCode_OK);
            for (const char* table :
                 {"LibraryItemV2", "LibraryItemStateV2", "LibraryProductV2", "ContributorV1"}) {
                updates[table] = trace.count(std::string("UPDATE \"") + table + "\"");
            }
        }
        EXPECT_EQ(updates, (std::map<std::string, int>{{"ContributorV1", 0},
                                                       {"LibraryItemStateV2", 1},
                                                       {"LibraryItemV2", 1},
                                                       {"LibraryProductV2", 1}}));
        EXPECT_EQ(Stored("LibraryItemV2", p + "b3", "qz_server_modtime"), "2000");
        EXPECT_EQ(Stored("LibraryItemStateV2", p + "b3", "qz_server_modtime"), "2000");
        EXPECT_EQ(Stored("LibraryItemV2", p + "b2", "qz_server_modtime"), "1000");
        EXPECT_EQ(Stored("LibraryProductV2", p + "b4", "publisher"), "Another");
        std::vector<std::string> now = Objects(p, kRoots);
        EXPECT_EQ(now.size(), first.size());
    }
}

}  // namespace

namespace {

// A round's reply committed a slice at a time: the merged rows are stamped as the service's own
// state, so that the next round sends none of them back up, and the user's edit made meanwhile
// still goes up.
TEST_F(MergeSliceTest, ARoundsSlicesAreStampedAsTheServicesOwnState) {
    const size_t slices[] = {1, 512};
    for (size_t slice : slices) {
        const std::string p = "R" + std::to_string(slice) + "-";
        SCOPED_TRACE(p);
        QZInternal::SyncService::SetMergeSliceItems(slice);
        bool first = true;
        model.editReply = [&](const qzsync::SyncRequestV1&, qzsync::SyncResponseV1& reply) {
            if (!first) {
                return;
            }
            first = false;
            reply.clear_acks();
            AddBookmarks(reply, p, 5);
        };
        ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
        // Stamped in the second before the round's, as a reply merged whole is.
        const std::string stamp = std::to_string((service().RoundSecond() - 1) * 1000);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(Stored("BookMarkV1", p + "m" + std::to_string(i), "pageNumber"),
                      std::to_string(i));
            EXPECT_EQ(Stored("BookMarkV1", p + "m" + std::to_string(i), "qz_modified"), stamp);
        }
        StartOfSecond();
        Edit("BookMarkV1", p + "m2", {{"pageNumber", "20"}});
        ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
        const qzsync::SyncRequestV1 request = model.Requests().back();
        std::vector<std::string> sent;
        for (const qzsync::SyncItem& item : request.items()) {
            if (item.luid().compare(0, p.size(), p) == 0) {
                sent.push_back(item.luid());
            }
        }
        EXPECT_EQ(sent, (std::vector<std::string>{p + "m2"}));
        model.editReply = nullptr;
    }
}

// A round whose reply cannot be stored fails and keeps its anchors, whether the reply is merged
// in slices (no acknowledgements) or whole (it acknowledges an edit of ours): the next round
// asks again and stores every item.
// (Before, the round completed with nothing stored, and its anchors skipped those items.)
TEST_F(MergeSliceTest, ARoundWhoseReplyCannotBeStoredKeepsItsAnchors) {
    const size_t slices[] = {2, 0};
    for (size_t slice : slices) {
        const std::string p = "K" + std::to_string(slice) + "-";
        SCOPED_TRACE(p);
        QZInternal::SyncService::SetMergeSliceItems(slice);
        ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
        const std::string anchor = Internal("SyncService_lastSync_BookMarkV1");
        model.editReply = [&](const qzsync::SyncRequestV1&, qzsync::SyncResponseV1& reply) {
            if (slice != 0) {
                reply.clear_acks();
            }
            AddBookmarks(reply, p, 5);
        };
        // The fourth of five is refused: with slices of two, the first slice is committed first.
        ASSERT_EQ(Exec("CREATE TRIGGER refuse BEFORE INSERT ON BookMarkV1 WHEN NEW.pageNumber = "
                       "'3' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"),
                  SQLITE_OK);
        if (slice == 0) {
            // An edit of ours goes up, so the reply acknowledges it and is merged whole.
            Edit("BookMarkV1", p + "own", {{"ean", ean(p, 9)}, {"pageNumber", "mine"}});
        }
        StartOfSecond();
        EXPECT_TRUE(Round(QZClient::DS_BOOKMARK).failed());
        if (slice == 0) {
            ASSERT_GT(model.Requests().back().items_size(), 0);
        }
        EXPECT_EQ(Internal("SyncService_lastSync_BookMarkV1"), anchor);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(Stored("BookMarkV1", p + "m" + std::to_string(i), "qz_uid"), "<none>") << i;
        }
        ASSERT_EQ(Exec("DROP TRIGGER refuse"), SQLITE_OK);
        StartOfSecond();
        ASSERT_EQ(Round(QZClient::DS_BOOKMARK), kReturnCode_OK);
        EXPECT_NE(Internal("SyncService_lastSync_BookMarkV1"), anchor);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(Stored("BookMarkV1", p + "m" + std::to_string(i), "pageNumber"),
                      std::to_string(i));
        }
        model.editReply = nullptr;
    }
}

}  // namespace
