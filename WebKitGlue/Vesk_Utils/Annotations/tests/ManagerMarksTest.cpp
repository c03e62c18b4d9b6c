// The document manager's note and bookmark operations, the document's bookmarks and its
// citation, over the scripted kit and a real store.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <set>
#include <thread>

#include "Account.h"
#include "Contributor.h"
#include "Desktop.h"
#include "Librarian.h"
#include "LibraryParams.h"
#include "LogCapture.h"
#include "MarksTestSupport.h"
#include "NoteParams.h"
#include "Product.h"
#include "VeskU_Document.h"
#include "VeskU_DocumentManager.h"
#include "VeskU_DocumentProduct.h"
#include "VeskU_GlueGlobals.h"

namespace {

using gluetest::RecordingReader;
using markstest::PageStart;

// The tests use one book of each kind because sharing differs: two readers of the EPUB get a
// document each, while two readers of the PDF get the same one.
const char kEpub[] = "9780000000500";
const char kPdf[] = "9780000000517";

// The scripted kit's bookmark for a place is its offset written in decimal. The same text serves
// as the start or end of a stored note, so tests can write notes to the store without opening the
// book.
std::string at(int64_t offset) {
    return std::to_string(offset);
}

// Adds both five-page books before a test and gives back, afterwards, the readers that were opened
// through Open.
class ManagerMarks : public gluetest::FakeKitTest {
  protected:
    void SetUp() override {
        gluetest::FakeKitTest::SetUp();
        markstest::AddLibraryProduct(kEpub, BookFile("m.epub", markstest::FivePages()));
        markstest::AddLibraryProduct(kPdf, BookFile("m.pdf", markstest::FivePages()));
    }
    void TearDown() override {
        // Done before the base class tears down the kit the open documents depend on.
        for (auto& open : m_open) VeskU_DocumentManager::ReleaseDocument(open.first, open.second);
        gluetest::FakeKitTest::TearDown();
    }
    // Records the pair of book and reader for TearDown. A test that releases such a reader itself
    // must open the book for it again, or TearDown would release it a second time.
    VeskU_Document* Open(const std::string& ean, RecordingReader& reader) {
        ReturnCode result(kReturnCode_OK, "", 0);
        reader.document = VeskU_DocumentManager::GetDocument(ean, &reader, "", false, result);
        EXPECT_TRUE(reader.document) << result.GetDescriptiveError();
        m_open.emplace_back(ean, &reader);
        return reader.document;
    }
    // Resolves the offset in the document passed in, so a test with two documents of one book asks
    // the one it is about to call.
    dp::ref<dpdoc::Location> Loc(VeskU_Document* document, int64_t offset) {
        return document->getLocationFromBookmark(at(offset));
    }

    std::vector<std::pair<std::string, RecordingReader*>> m_open;
};

// The librarian is reference counted: the release pairs with getInstance, and the count comes back
// through the reference argument.
unsigned analyticsRows() {
    unsigned count = 0;
    QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
    lib->HasAnalytics(count);
    lib->release();
    return count;
}

// Changes go through d1 and d2 in turn and are checked on the other reader, so that news has to
// cross between two separate documents of one book in both directions.
TEST_F(ManagerMarks, EveryChangeIsToldToEveryReaderOfTheBook) {
    RecordingReader r1("one"), r2("two");
    VeskU_Document* d1 = Open(kEpub, r1);
    VeskU_Document* d2 = Open(kEpub, r2);
    ASSERT_TRUE(d1 && d2 && d1 != d2);

    VeskU_AnnotationItem note;
    note[QZClient::AnnotationParams::style] = "underline:00FF00";
    qztest::LogCapture log;
    // Taken as a baseline, so the check below depends only on what the one added note contributes
    // and not on rows already there.
    const unsigned before = analyticsRows();
    ASSERT_TRUE(VeskU_DocumentManager::AddNoteToDocument(d1, Loc(d1, PageStart(1)),
                                                         Loc(d1, PageStart(1) + 4), note));
    // AddNoteToDocument has filled in the id of the caller's note by now, which is why the
    // expected message can be built only after the call.
    const std::vector<std::string> added{"note added " + note.GetID()};
    EXPECT_EQ(added, r1.told);
    EXPECT_EQ(added, r2.told);
    EXPECT_EQ((std::vector<std::string>{
                  "SUCC [GLUE] Category:GLUE, Action:VeskU_DocumentManager::_AddNoteToDocument, "
                  "Message:Added note of style \"underline:00FF00\" covering 4 chars of text (" +
                  std::string(kEpub) + ")"}),
              log.matching("Added note"));
    // Adding a note also records exactly one row of analytics.
    EXPECT_EQ(before + 1, analyticsRows());
    // Added through d1 but counted through d2: the notes belong to the book, not to one reader's
    // document.
    EXPECT_EQ(1, VeskU_DocumentManager::GetNoteCountForDocument(d2));

    // Refused (no end): nobody told, nothing logged.
    qztest::LogCapture quiet;
    VeskU_AnnotationItem refused;
    EXPECT_FALSE(VeskU_DocumentManager::AddNoteToDocument(d1, Loc(d1, 3), nullptr, refused));
    EXPECT_EQ(1u, r2.told.size());
    EXPECT_TRUE(quiet.matching("Added note").empty());

    // The copy has to be taken before the edit, because the manager is given both the new and the
    // old state of the note. The id stays the same, so the message names it twice.
    VeskU_AnnotationItem previous = note;
    note[QZClient::AnnotationParams::note] = "a thought";
    ASSERT_TRUE(VeskU_DocumentManager::ModifyNoteForDocument(d2, note, previous));
    EXPECT_EQ("note modified " + note.GetID() + " from " + note.GetID(), r1.told.back());
    ASSERT_TRUE(VeskU_DocumentManager::RemoveNoteFromDocument(d1, note.GetID()));
    EXPECT_EQ("note removed " + note.GetID(), r2.told.back());
    EXPECT_EQ(0, VeskU_DocumentManager::GetNoteCountForDocument(d1));

    VeskU_BookmarkItem mark, again;
    ASSERT_EQ(kReturnCode_OK, d1->AddBookmark(Loc(d1, PageStart(2)), "here", mark).GetBaseCode());
    EXPECT_EQ("bookmark added " + mark.GetID(), r2.told.back());
    // The same place again: the stored bookmark, nothing new, nobody told.
    const size_t told = r2.told.size();
    ASSERT_EQ(kReturnCode_OK, d2->AddBookmark(Loc(d2, PageStart(2)), "again", again).GetBaseCode());
    EXPECT_EQ(mark.GetID(), again.GetID());
    EXPECT_EQ(told, r2.told.size());
    // Read from the store rather than from the manager, to show that the second call wrote no row
    // and that the first name, "here", was not replaced by "again".
    std::list<QZClient::Bookmark> stored;
    QZClient::Product(kEpub).getBookmarks(stored);
    EXPECT_EQ(1u, stored.size());
    EXPECT_EQ("here", stored.front().getName());
    ASSERT_TRUE(VeskU_DocumentManager::RemoveBookmarkFromDocument(d2, mark.GetID()));
    EXPECT_EQ("bookmark removed " + mark.GetID(), r1.told.back());
    // A null location is refused with an error code; nothing is looked up for it.
    EXPECT_EQ(kReturnCode_IllegalArgumentException,
              d1->AddBookmark(nullptr, "none", again).GetBaseCode());
}

TEST_F(ManagerMarks, BookmarksBetweenTwoLocations) {
    RecordingReader reader;
    VeskU_Document* d = Open(kPdf, reader);
    VeskU_BookmarkItem a, b;
    ASSERT_EQ(kReturnCode_OK, d->AddBookmark(Loc(d, PageStart(1)), "a", a).GetBaseCode());
    ASSERT_EQ(kReturnCode_OK, d->AddBookmark(Loc(d, PageStart(3)), "b", b).GetBaseCode());
    std::vector<VeskU_BookmarkItem> out;
    ASSERT_TRUE(d->GetBookmarksBetweenLocations(Loc(d, PageStart(1)), Loc(d, PageStart(3)), out));
    ASSERT_EQ(1u, out.size());  // at the start: in; at the end: out
    EXPECT_EQ(a.GetID(), out[0].GetID());
    // With equal ends the range is empty, and that is reported as false, although a bookmark sits
    // at that very place.
    EXPECT_FALSE(d->GetBookmarksBetweenLocations(Loc(d, PageStart(1)), Loc(d, PageStart(1)), out));
    // A null end leaves the range open towards the end of the book, so the bookmark on page 3 is
    // found from page 2 on. Earlier out held the other bookmark, so finding this one first also
    // shows that old results are not kept in front.
    ASSERT_TRUE(d->GetBookmarksBetweenLocations(Loc(d, PageStart(2)), nullptr, out));
    EXPECT_EQ(b.GetID(), out[0].GetID());
}

// Notes are written straight to the store, behind the manager's back, and the counts show which
// calls make an open book notice them.
TEST_F(ManagerMarks, DirtyRecordsAndRefreshesReloadFromTheStore) {
    RecordingReader r1("one"), r2("two"), r3("three");
    VeskU_Document* pdf = Open(kPdf, r1);
    // Read once while the store is empty, so that the later count of 1 can only come from a
    // reload.
    EXPECT_EQ(0, VeskU_DocumentManager::GetNoteCountForDocument(pdf));
    markstest::AddStoredNote(kPdf, {at(PageStart(2)), at(PageStart(2) + 5), ""});
    VeskU_DocumentManager::SetDocumentDirtyFlag(kPdf, true);
    // Opening the flagged book for a second reader hands out the same document as before, now with
    // the stored note.
    EXPECT_EQ(pdf, Open(kPdf, r2));
    EXPECT_EQ(1, VeskU_DocumentManager::GetNoteCountForDocument(pdf));

    // Opened before its note is stored, so it starts with none and shows whether a refresh of the
    // other book touches it.
    VeskU_Document* epub = Open(kEpub, r3);
    markstest::AddStoredNote(kEpub, {at(PageStart(1)), at(PageStart(1) + 5), ""});
    // A refresh concerns one book: both readers of the PDF are told once, the EPUB's reader is
    // not, and the EPUB's count stays 0 until its own refresh.
    VeskU_DocumentManager::RefreshDocumentState(pdf);
    EXPECT_EQ(1, r1.refreshed);
    EXPECT_EQ(1, r2.refreshed);
    EXPECT_EQ(0, r3.refreshed);
    EXPECT_EQ(0, VeskU_DocumentManager::GetNoteCountForDocument(epub));
    VeskU_DocumentManager::RefreshDocumentState(epub);
    EXPECT_EQ(1, VeskU_DocumentManager::GetNoteCountForDocument(epub));

    // A book open by path has no record: nothing changes, nobody is told.
    ReturnCode result(kReturnCode_OK, "", 0);
    // Made from the same file as the open EPUB but owned by the test, not by the manager. The file
    // alone does not tie it to the record of that book.
    std::unique_ptr<VeskU_Document> loose(
        VeskU_Document::CreateFromPath(VeskU_AssetPathOfProduct(kEpub), true, result));
    ASSERT_TRUE(loose);
    VeskU_DocumentManager::RefreshDocumentState(loose.get());
    VeskU_AnnotationItem note;
    EXPECT_FALSE(VeskU_DocumentManager::AddNoteToDocument(loose.get(), Loc(loose.get(), 1),
                                                          Loc(loose.get(), 4), note));
    VeskU_BookmarkItem mark;
    EXPECT_FALSE(
        VeskU_DocumentManager::AddBookmarkToDocument(loose.get(), Loc(loose.get(), 1), mark));
    EXPECT_EQ(0, VeskU_DocumentManager::GetNoteCountForDocument(loose.get()));
    // Still the single refresh asked for through epub above; the calls with the loose document
    // added nothing.
    EXPECT_EQ(1, r3.refreshed);
    EXPECT_TRUE(r3.told.empty());
}

TEST_F(ManagerMarks, TheOpenBooksCopyOfANote) {
    const std::string id =
        markstest::AddStoredNote(kEpub, {at(PageStart(3)), at(PageStart(3) + 5), ""});
    // Built from the stored row alone, it has its ends but no page name. The manager returns false
    // and leaves it so while the book is not open.
    VeskU_AnnotationItem fromStore{QZClient::Annotation(id)};
    EXPECT_FALSE(VeskU_DocumentManager::GetUpdateAnnotationFromOpenDocument(kEpub, fromStore));
    EXPECT_TRUE(fromStore.m_pageName.empty());

    RecordingReader reader;
    Open(kEpub, reader);
    // Once the book is open, the call replaces the blanks with what the document worked out: page
    // name, chapter name and the note's place in the list, 0 because it is the only one.
    ASSERT_TRUE(VeskU_DocumentManager::GetUpdateAnnotationFromOpenDocument(kEpub, fromStore));
    EXPECT_EQ("2", fromStore.m_pageName);
    EXPECT_EQ("Middle", fromStore.m_chapterName);
    EXPECT_EQ(0, fromStore.m_index);

    // Another note with the same ends but other text is not the open book's.
    VeskU_AnnotationItem other;
    // Same start and end as the stored note, so only the comparison of the note's text can tell
    // the two apart.
    other.setStartOffset(at(PageStart(3)));
    other.setEndOffset(at(PageStart(3) + 5));
    other[QZClient::AnnotationParams::note] = "other text";
    EXPECT_FALSE(VeskU_DocumentManager::GetUpdateAnnotationFromOpenDocument(kEpub, other));
    EXPECT_TRUE(other.m_pageName.empty());
}

// Notes are read outside the manager's lock (the reader does, from kit callbacks) while other
// threads release the book's last reader and open it again: every read finds a live record's
// note or none at all. The sanitizer builds catch a record freed under a read.
TEST_F(ManagerMarks, NotesAreReadWhileTheLastReaderIsReleasedElsewhere) {
    RecordingReader reader("reader");
    VeskU_Document* first = Open(kPdf, reader);
    ASSERT_TRUE(first);
    // Filled before the threads start and only read afterwards, so it needs no lock.
    std::set<std::string> ids;
    for (int page = 0; page < 3; ++page) {
        VeskU_AnnotationItem note;
        ASSERT_TRUE(VeskU_DocumentManager::AddNoteToDocument(
            first, Loc(first, PageStart(page)), Loc(first, PageStart(page) + 3), note));
        ids.insert(note.GetID());
    }
    // Threads may still hold the previous pointer after its document was released. The manager has
    // to treat such a pointer as a key that finds nothing, not as an object to look into.
    std::atomic<VeskU_Document*> current{first};
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // The counter t is captured by value because the loop changes it while the thread starts.
        // The rest is captured by reference, which holds since the threads are joined before those
        // variables go away. Starting at t makes the threads begin with notes 0, 1 and 2.
        readers.emplace_back([&, t] {
            for (int i = t; !stop.load(); ++i) {
                VeskU_AnnotationItem note;
                if (VeskU_DocumentManager::GetNoteForDocument(current.load(), i % 3, note)) {
                    EXPECT_EQ(1u, ids.count(note.GetID()));
                    ++found;
                }
                ++reads;
            }
        });
    }
    // Each round releases the one reader on a thread of its own, then opens the book again on
    // another: the notes come back from the store.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Runs at least 20 rounds, then goes on until 100 notes were found or the 60 seconds are up.
    // With 40 found after round 20 it continues; with 150 it stops there.
    for (int round = 0;
         round < 20 || (found.load() < 100 && std::chrono::steady_clock::now() < deadline);
         ++round) {
        // Joined at once, so release and reopening never overlap each other, only the reads going
        // on in the other threads.
        std::thread([&] { VeskU_DocumentManager::ReleaseDocument(kPdf, &reader); }).join();
        // Calls the manager directly instead of Open, which would record the reader again in every
        // round. The rounds leave one opening outstanding, matching the single entry TearDown
        // releases.
        std::thread([&] {
            ReturnCode result(kReturnCode_OK, "", 0);
            VeskU_Document* opened =
                VeskU_DocumentManager::GetDocument(kPdf, &reader, "", false, result);
            EXPECT_TRUE(opened) << result.GetDescriptiveError();
            reader.document = opened;
            current = opened;
        }).join();
    }
    // Has to come before the joins, as the reading threads loop until they see it.
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_GT(reads.load(), 0);
    // Asks for less than the loop aims at, so a slow machine that reaches the deadline with a few
    // hits still passes.
    EXPECT_GT(found.load(), 0);
    EXPECT_EQ(3, VeskU_DocumentManager::GetNoteCountForDocument(current.load()));
}

#ifndef NDEBUG
// The lock order is the manager's lock first, then the kit lock. EXPECT_DEATH runs the block in a
// child process, so the abort and the lock held there do not affect this one. Built only without
// NDEBUG, like the assertion it waits for.
TEST_F(ManagerMarks, TheManagersLockIsNeverTakenUnderTheKitLock) {
    RecordingReader reader;
    VeskU_Document* d = Open(kPdf, reader);
    EXPECT_DEATH(
        {
            VeskU_GlobalLock kit;
            VeskU_DocumentManager::GetNoteCountForDocument(d);
        },
        "taken before g_globalCS");
}
#endif

// Adds a signed-in user and a third book whose details the tests fill in. The user's name and mail
// address make up the last line of a citation.
class Citation : public ManagerMarks {
  protected:
    void SetUp() override {
        ManagerMarks::SetUp();
        QZClient::AccountInfo user;
        user.m_values[QZClient::AccountInfoParams::firstName] = "Ann";
        user.m_values[QZClient::AccountInfoParams::lastName] = "Lee";
        user.m_values[QZClient::AccountInfoParams::email] = "ann@example.com";
        QZClient::Account account;
        ASSERT_EQ(kReturnCode_OK, account.SetLocalUserInfo(user).GetBaseCode());
        m_book = markstest::FivePages();
        // Names that differ from the page indexes show that a citation uses the names: index 1 is
        // page "12".
        m_book.pageNames = {"11", "12", "13", "14", "15"};
        m_ean = "9780000000524";
        markstest::AddLibraryProduct(m_ean, BookFile("c.epub", m_book));
    }
    // Each entry of people is first, middle and last name, in that order. The flush at the end
    // matters because Cite and the readers below make new objects that load from the store.
    void Describe(const std::list<std::string>& titles,
                  const std::vector<std::array<std::string, 3>>& people,
                  const std::string& publisher) {
        QZClient::Product product(m_ean);
        product.setTitles(titles);
        std::list<QZClient::Contributor> contributors;
        for (const auto& person : people) {
            QZClient::Contributor contributor{std::string()};
            contributor[QZClient::ContributorParams::firstName] = person[0];
            contributor[QZClient::ContributorParams::middleName] = person[1];
            contributor[QZClient::ContributorParams::lastName] = person[2];
            contributors.push_back(contributor);
        }
        product.addContributors(contributors);
        product[QZClient::LibraryProductParams::publisher] = publisher;
        markstest::Flush();
    }
    // The contributors' names and the titles in the order the library keeps them.
    std::vector<std::string> Names() {
        // The expected texts are built from this list, not from the order given to Describe, so
        // the tests do not depend on how the library sorts contributors.
        std::list<QZClient::Contributor> contributors;
        QZClient::Product(m_ean).getContributors(contributors);
        std::vector<std::string> names;
        for (const QZClient::Contributor& contributor : contributors)
            names.push_back(contributor.getFullName());
        return names;
    }
    std::vector<std::string> Titles() {
        std::list<std::string> titles;
        QZClient::Product(m_ean).getTitles(titles);
        return std::vector<std::string>(titles.begin(), titles.end());
    }
    // Makes a new document on each call, so it picks up what Describe has just stored. A failed
    // open returns a text that matches no citation, and the comparison then shows the reason.
    std::string Cite() {
        ReturnCode result(kReturnCode_OK, "", 0);
        std::unique_ptr<VeskU_Document> document(
            VeskU_Document::CreateFromEan(m_ean, "", "", false, true, false, result));
        return document ? document->GenerateCitationText("12", true) : "no document";
    }

    dpfake::Book m_book;
    std::string m_ean;
};

// Two names are joined by "and" without a comma, and the publisher follows after a comma.
TEST_F(Citation, TitlesContributorsAndPublisher) {
    Describe({"T"}, {{"A", "", "Smith"}, {"B", "", "Jones"}}, "P");
    const std::vector<std::string> names = Names();
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ("Page(s): 12, T by " + names[0] + " and " + names[1] +
                  ", P\nKIVO Study (Ann Lee, ann@example.com)",
              Cite());
}

// The first title stands alone and the others follow in brackets. Commas separate the names up to
// the last, which gets "and". A contributor without any name is listed as "Anonymous", and an
// empty publisher leaves no trailing comma.
TEST_F(Citation, ThreeTitlesAndThreeContributors) {
    Describe({"One", "Two", "Three"}, {{"A", "", "X"}, {"B", "", "Y"}, {"", "", ""}}, "");
    const std::vector<std::string> titles = Titles(), names = Names();
    ASSERT_EQ(3u, titles.size());
    ASSERT_EQ(3u, names.size());
    EXPECT_NE(std::find(names.begin(), names.end(), "Anonymous"), names.end());
    EXPECT_EQ("Page(s): 12, " + titles[0] + " (" + titles[1] + ", " + titles[2] + ") by " +
                  names[0] + ", " + names[1] + " and " + names[2] +
                  "\nKIVO Study (Ann Lee, ann@example.com)",
              Cite());
}

TEST_F(Citation, CopyingAPassage) {
    Describe({"T"}, {}, "");
    ReturnCode result(kReturnCode_OK, "", 0);
    std::unique_ptr<VeskU_Document> document(
        VeskU_Document::CreateFromEan(m_ean, "", "", false, true, false, result));
    ASSERT_TRUE(document);
    // A known text on the clipboard, so that a call which copies nothing can be told from one that
    // copies an empty text.
    QZPlatform::DefaultDesktop().copyToClipboard("before");
    // Start and end are the same place. That counts as success, not as an error, but must leave
    // the clipboard alone.
    ASSERT_EQ(kReturnCode_OK,
              document
                  ->CopySelectionToClipboard(Loc(document.get(), PageStart(1)),
                                             Loc(document.get(), PageStart(1)), true)
                  .GetBaseCode());
    EXPECT_EQ("before", QZPlatform::Desktop().clipboardText());  // nothing selected
    // Runs from the start of page index 1 to five characters into index 3, hence the whole second
    // and third pages plus "Delta". The indexes map to the names "12" and "14", which gives the
    // range 12-14 in the citation.
    ASSERT_EQ(kReturnCode_OK,
              document
                  ->CopySelectionToClipboard(Loc(document.get(), PageStart(1)),
                                             Loc(document.get(), PageStart(3) + 5), true)
                  .GetBaseCode());
    // A blank line separates the passage from its citation. Without contributors the "by" part is
    // left out altogether.
    EXPECT_EQ(
        "Beta continues with more words.\nGamma sits in the middle.\nDelta\n\n"
        "Page(s): 12-14, T\nKIVO Study (Ann Lee, ann@example.com)",
        QZPlatform::Desktop().clipboardText());

    // A desktop whose clipboard turns down every copy, to reach the error path.
    struct Refusing : QZPlatform::DesktopHost {
        bool copyToClipboard(const std::string&) override { return false; }
        std::string clipboardText() override { return std::string(); }
        void setCursor(const QZPlatform::Cursor*) override {}
        bool openURL(const std::string&) override { return false; }
    } refusing;
    QZPlatform::InstallDesktopHost(&refusing);
    // An EXPECT, so that a failure here still goes on to uninstall the host below.
    EXPECT_EQ(
        kReturnCode_GenericErrorException,
        document->CopySelectionToClipboard(Loc(document.get(), 0), Loc(document.get(), 5), true)
            .GetBaseCode());
    // The host is a local object handed over by pointer, so it must be taken out before the test
    // returns and the object is gone.
    QZPlatform::InstallDesktopHost(nullptr);
}

}  // namespace
