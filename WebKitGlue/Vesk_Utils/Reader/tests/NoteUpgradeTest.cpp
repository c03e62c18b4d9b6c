// The one-time note position upgrade on a real store with notes of two books of the scripted kit
// (whose log shows each opening) and of a book that is not there.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <tuple>

#include "Annotation.h"
#include "GlueTestSupport.h"
#include "Librarian.h"
#include "Product.h"
#include "RezaVadiz.h"
#include "VeskU_Document.h"
#include "VeskU_NotePositionUpgrade.h"
#include "VeskU_PositionData.h"

namespace {

using gluetest::KitCalls;

const char kEanA[] = "9780000000101";
const char kEanB[] = "9780000000102";
const char kMissing[] = "9780000000103";
// Stays 0 until an upgrade has been stored in full; with a callback, a run that finds it set does
// nothing.
const char kFlag[] = "notesPositionDataUpgraded2";

// The last number of a contents entry is the text offset where it starts, so offsets 0 to 39
// belong to "Opening" and those from 40 on to "Middle". With "Alpha" in front the pages start at
// 0, 32 and 56.
dpfake::Book Book(const std::string& first) {
    dpfake::Book book;
    book.pages = {first + " opens the book with words", "The second page goes on",
                  "The third page ends it"};
    book.pageNames = {"i", "ii", "iii"};
    book.toc = {{1, "Opening", 0}, {1, "Middle", 40}};
    return book;
}

struct Progress {
    std::vector<std::tuple<int, int, int, int>> calls;  // status, result, count, index
};

// A plain function, as the upgrade takes a callback with a context pointer. The context must be a
// Progress that outlives the upgrade call. The status and result are kept as integers so that a
// whole call compares as one tuple.
void Record(ProgressStatusEx status, ReturnCode result, int count, int index, void* context) {
    static_cast<Progress*>(context)->calls.emplace_back(
        static_cast<int>(status), static_cast<int>(result.GetBaseCode()), count, index);
}

void SetKey(const std::string& key, const std::string& value) {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, true);
    store.getLib().setKVP(key, value);
}

class NoteUpgradeTest : public gluetest::FakeKitTest {
  protected:
    // The token counts as being signed in, without which the upgrade does nothing. The third
    // product is in the library but its file does not exist, so its notes can be found and not
    // resolved.
    void SetUp() override {
        FakeKitTest::SetUp();
        ProductBook(kEanA, "a.epub", Book("Alpha"));
        ProductBook(kEanB, "b.epub", Book("Beta"));
        gluetest::AddLibraryProduct(kMissing, "/nonexistent/missing.epub");
        SetKey("accountAuthToken", "token");
    }
    // A note of the book between two location strings (none: no position record), its link
    // named so.
    std::string AddNote(const std::string& ean, const char* start, const char* end,
                        const std::string& linkName = std::string()) {
        // A null start leaves out the whole position, so end is read only when start is given and
        // must not be null then. Without a link name the link gets a url instead, which gives the
        // note a link whose name is still empty.
        QZClient::Annotation note("");
        if (start) {
            note.position()["startAbsOffset"] = start;
            note.position()["endAbsOffset"] = end;
        }
        if (linkName.empty())
            note.link()["url"] = "unnamed";
        else
            note.link()["name"] = linkName;
        EXPECT_EQ(kReturnCode_OK, QZClient::Product(ean).AddAnnotation(note));
        return note.GetID();
    }
    // Looks the note up afresh by its ID instead of using the object it was added with, so it sees
    // what the upgrade wrote.
    std::string LinkName(const std::string& id) {
        return QZClient::Annotation(id).link().getName();
    }
    long Flag() { return VeskCC_GetNumericValueForKey<long>(kFlag, 0); }
};

TEST_F(NoteUpgradeTest, EachNoteGetsPositionsThatResolveToItsLocationStringsOnce) {
    // Offsets 40 and 50 lie in the second chapter and the others in the first. The note from 50 to
    // 60 starts on the second page and ends on the third, so its two positions fall on different
    // pages.
    const std::string a1 = AddNote(kEanA, "6", "11"), a2 = AddNote(kEanA, "40", "46"),
                      a3 = AddNote(kEanA, "50", "60");
    const std::string b1 = AddNote(kEanB, "0", "4"), b2 = AddNote(kEanB, "30", "35");
    const std::string placeless = AddNote(kEanB, nullptr, nullptr);
    const std::string c1 = AddNote(kMissing, "2", "5");
    dpdoc::PagePosition p{2.5, 0, 0};
    const std::string done = VeskU_UpdateOrCreatePositionDataString("", p, p, "iii", "Middle");
    // This note already carries a finished string, so the upgrade has to pass over it and leave it
    // untouched.
    const std::string kept = AddNote(kEanA, "1", "2", done);
    gluetest::Flush();
    // Adding books and notes may open documents too, so only the growth of this count is checked.
    size_t openings = KitCalls("setURL").size();

    Progress progress;
    UpgradeNotePositionData(Record, &progress);
    ASSERT_EQ(7u, progress.calls.size());  // the upgraded note is not asked for
    // Seven notes are reported: three of the first book, two with places and one without in the
    // second, and one of the missing book. The count stays at 7 while the index runs from 0 to 6.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(std::make_tuple(3, 1000, 7, i), progress.calls[i]);
    EXPECT_EQ(openings + 2, KitCalls("setURL").size());  // one a book; the missing one none
    EXPECT_EQ(1, Flag());
    gluetest::Flush();

    // Each string names the very places its note's location strings name.
    ReturnCode result(kReturnCode_OK, "", 0);
    // Checks the way back: the link name is parsed into two positions, the document turns them
    // into locations, and their bookmarks must equal the offsets the note was made with. These
    // documents are opened here, so the count of openings has to be read again afterwards.
    for (const char* ean : {kEanA, kEanB}) {
        std::unique_ptr<VeskU_Document> document(
            VeskU_Document::CreateFromEan(ean, "", "", false, true, false, result));
        ASSERT_TRUE(document);
        // Compares the text of the numbers; two char pointers would compare by address.
        const std::vector<std::string> ids = ean == std::string(kEanA)
                                                 ? std::vector<std::string>{a1, a2, a3}
                                                 : std::vector<std::string>{b1, b2};
        for (const std::string& id : ids) {
            SCOPED_TRACE(id);
            const std::string name = LinkName(id);
            // Parsing makes sense only for a string of the right form, so a wrong one ends the
            // test here.
            ASSERT_TRUE(VeskU_IsPositionDataString(name)) << name;
            dpdoc::PagePosition start, end;
            std::string pageName, chapter;
            VeskU_ParsePositionDataString(name, start, end, pageName, chapter);
            QZClient::Annotation note(id);
            EXPECT_EQ(
                note.position().getStartAbsOffset(),
                document->GetDpDoc()->getLocationFromPagePositionEx(start)->getBookmark().str());
            EXPECT_EQ(
                note.position().getEndAbsOffset(),
                document->GetDpDoc()->getLocationFromPagePositionEx(end)->getBookmark().str());
            EXPECT_EQ(document->GetPageName(start), pageName);
            // The contents entry "Middle" starts at 40, so the notes at 40 and 50 get it. Those at
            // 6, 0 and 30 get "Opening".
            EXPECT_EQ(id == a2 || id == a3 ? "Middle" : "Opening", chapter);
        }
    }
    EXPECT_EQ(done, LinkName(kept));
    EXPECT_EQ("", LinkName(placeless));
    EXPECT_EQ("", LinkName(c1));

    // Once with a callback; without one it runs again (the missing book's and the placeless
    // note are still waiting).
    openings = KitCalls("setURL").size();
    // Emptied so that the seven earlier calls cannot hide whether this run made any.
    progress.calls.clear();
    UpgradeNotePositionData(Record, &progress);
    EXPECT_TRUE(progress.calls.empty());
    EXPECT_EQ(openings, KitCalls("setURL").size());
    UpgradeNotePositionData(nullptr, nullptr);
    // Only the second book is opened again, for its note without a place. The first has nothing
    // left to upgrade, and the missing book logs no opening, as in the first run.
    EXPECT_EQ(openings + 1, KitCalls("setURL").size());
}

TEST_F(NoteUpgradeTest, SignedOutNothingHappensAndARefusedCommitLeavesTheFlagUnwritten) {
    const std::string note = AddNote(kEanA, "6", "11");
    gluetest::Flush();
    // An empty token is the signed-out state. The note is ready to be upgraded, so the missing
    // calls and the unset flag come from the token alone.
    SetKey("accountAuthToken", "");
    Progress progress;
    UpgradeNotePositionData(Record, &progress);
    EXPECT_TRUE(progress.calls.empty());
    EXPECT_EQ(0, Flag());
    EXPECT_EQ("", LinkName(note));

    SetKey("accountAuthToken", "token");
    // A second connection to the same database file. The triggers it adds make the store's own
    // writes fail from within SQLite.
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(m_store->path().c_str(), &raw));
    // Both kinds of write are refused, so the link cannot get in either as a new row or as a
    // change to an old one.
    for (const char* when : {"UPDATE", "INSERT"}) {
        const std::string sql = std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
                                " ON LinkV1 BEGIN SELECT RAISE(ABORT, 'refused by the test'); END";
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr));
    }
    UpgradeNotePositionData(Record, &progress);
    // The note is still worked on and reported. Only the commit fails, and then the flag must stay
    // unset so that a later run tries again.
    EXPECT_EQ(1u, progress.calls.size());
    EXPECT_EQ(0, Flag());
    {
        QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, false);
        store.getLib().clear();  // the refused rows stay cached, flagged for the next commit
    }
    // The triggers go only after the cache is cleared; otherwise the refused rows could be written
    // by the next commit and the note would look upgraded before the second run.
    for (const char* sql : {"DROP TRIGGER refuse_UPDATE", "DROP TRIGGER refuse_INSERT"})
        ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, sql, nullptr, nullptr, nullptr));
    sqlite3_close(raw);
    EXPECT_FALSE(VeskU_IsPositionDataString(LinkName(note)));
    // Record appends, so the call from the refused run has to go before the next one is counted.
    progress.calls.clear();
    UpgradeNotePositionData(Record, &progress);  // runs again, and now holds
    EXPECT_EQ(1u, progress.calls.size());
    EXPECT_EQ(1, Flag());
    gluetest::Flush();
    EXPECT_TRUE(VeskU_IsPositionDataString(LinkName(note)));
}

}  // namespace
