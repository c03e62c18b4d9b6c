// Notes and bookmarks of real books (an EPUB and a PDF made by the kit's fixtures, and the
// smallest EPUB and PDF of the Debian book packages) through the document manager and a real
// store: what is stored comes back after closing and reopening.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <ostream>

#include "KitFixtures.h"
#include "MarksTestSupport.h"
#include "NoteParams.h"
#include "ObjectTypes.h"
#include "PackagedBooks.h"
#include "TestSupport.h"
#include "VeskU_BookmarkCollection.h"
#include "VeskU_Document.h"
#include "VeskU_DocumentManager.h"

namespace {

using gluetest::RecordingReader;

// Holds copies of a note's values rather than a reference, so that notes read before the document
// is released can still be compared with those read after it is opened again.
struct Seen {
    std::string id, start, end, positionData, highlighted, pageName, chapterName;
    double p;
};

// The braces fill Seen by position, not by name. Seven of its fields are strings, so reordering
// the members of Seen without reordering this list would still compile and would compare the wrong
// values under the wrong names.
Seen seen(const VeskU_AnnotationItem& note) {
    return {note.GetID(),
            note.getStartOffset(),
            note.getEndOffset(),
            note.link().getName(),
            note.getValue("qz_highlightedText").getString(),
            note.m_pageName,
            note.m_chapterName,
            note.m_startPosition.p};
}

// Uses EXPECT rather than ASSERT so that one run reports every field that differs. The position p
// is compared exactly, without a tolerance: a note read back from the store has to land on the
// same number as before.
void expectSame(const Seen& a, const Seen& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.positionData, b.positionData);
    EXPECT_EQ(a.highlighted, b.highlighted);
    EXPECT_EQ(a.pageName, b.pageName);
    EXPECT_EQ(a.chapterName, b.chapterName);
    EXPECT_EQ(a.p, b.p);
}

// One parameter of the suite. When packaged is set, epub only selects which kind of installed book
// is looked up; otherwise it decides which fixture writer makes the file.
struct MarksBook {
    std::string name;
    bool epub;
    bool packaged;
    std::string ean;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of MarksBook. With it, a failure names the book instead of dumping the bytes of the struct.
void PrintTo(const MarksBook& book, std::ostream* out) {
    *out << book.name;
}

// Puts one book file into the library under its own EAN, then lets the test open it for several
// readers and pick passages by tenths of the book, which works for a book of unknown length.
class KitMarks : public ::testing::TestWithParam<MarksBook> {
  protected:
    void TearDown() override { gluetest::ResetLibrary(); }
    void SetUp() override {
        gluestandins::Reset();
        gluetest::ResetLibrary();
        const MarksBook& book = GetParam();
        m_ean = book.ean;
        const std::string dir = qztest::MakeTempDir("book");
        // GTEST_SKIP returns from SetUp here, so no product is added for a missing book.
        // GoogleTest then leaves out the test body but still runs TearDown.
        if (book.packaged) {
            m_path = qztest::smallestPackagedBook(book.epub);
            if (m_path.empty())
                GTEST_SKIP() << "no packaged book of this kind is installed";
        } else if (book.epub) {
            m_path = kittest::writeEpub(dir, "book.epub", kittest::standardBook());
        } else {
            kittest::PdfSpec recipe;
            recipe.pages = {"Preface text\nwith two lines", "Chapter one begins\nhere and goes on",
                            "More of chapter one\nwith many words", "Chapter two\nends the book"};
            // Label ranges count pages from 0, while the outline targets below count from 1. The
            // first page is therefore labelled i, and decimal numbering starts afresh at 1 on the
            // second, which is where the outline puts "One".
            recipe.labels = {{0, 'r', "", 1}, {1, 'D', "", 1}};
            recipe.outline = {{"Preface", "#page=1"}, {"One", "#page=2"}, {"Two", "#page=4"}};
            m_path = kittest::writePdf(dir, "book.pdf", recipe);
        }
        markstest::AddLibraryProduct(m_ean, m_path);
    }

    // The pointer is also kept in the reader, where the test compares the documents of two
    // readers. A failed open is reported with its error text but returns null, so callers assert
    // on the result before using it.
    VeskU_Document* Open(RecordingReader& reader) {
        ReturnCode result(kReturnCode_OK, "", 0);
        reader.document = VeskU_DocumentManager::GetDocument(m_ean, &reader, "", false, result);
        EXPECT_TRUE(reader.document) << result.GetDescriptiveError();
        return reader.document;
    }

    // A short passage starting at the tenth of the book: twelve carets of a small book; a
    // twentieth of a page of a packaged one (walking every caret of those takes long).
    std::pair<dp::ref<dpdoc::Location>, dp::ref<dpdoc::Location>> Passage(VeskU_Document* document,
                                                                          int tenth) {
        dpdoc::Document* kit = document->GetDpDoc();
        if (GetParam().packaged) {
            // Rounding down to a whole page before adding 0.3 keeps both ends on the same page.
            // With 45 pages and tenth 7, 31.5 becomes 31, and the passage runs from 31.3 to 31.35.
            const double at = std::floor(kit->getPageCount() * tenth / 10.0) + 0.3;
            return {kit->getLocationFromPagePosition(at),
                    kit->getLocationFromPagePosition(at + 0.05)};
        }
        // Walked once and reused for later passages, so the carets come from the document of the
        // first call. The test takes its passages from the writer's document alone, before that is
        // released.
        if (m_carets.empty())
            m_carets = kittest::allCarets(kit);
        // Multiplying before dividing keeps the precision: 126 carets and tenth 7 give 882 / 10 =
        // 88, so the passage is carets 88 to 100. The highest tenth used is 9, and its end stays
        // inside the vector only if the book has at least 121 carets.
        const size_t from = m_carets.size() * static_cast<size_t>(tenth) / 10;
        return {m_carets[from], m_carets[from + 12]};
    }

    // As a member of the fixture the store outlives both openings of the book within a test, which
    // is what lets the second one read what the first one wrote.
    platformtest::RealStore m_store;
    std::string m_ean;
    std::string m_path;
    std::vector<dp::ref<dpdoc::Location>> m_carets;
};

// Writes through one reader, listens through another, lets both go, and then compares what a third
// reader gets from the store with the copies taken earlier.
TEST_P(KitMarks, NotesAndBookmarksComeBackAfterReopening) {
    RecordingReader writer("writer"), watcher("watcher");
    VeskU_Document* document = Open(writer);
    ASSERT_TRUE(document);
    ASSERT_TRUE(Open(watcher));
    // For a PDF the two pointers must be equal, since both readers share one document.
    EXPECT_EQ(GetParam().epub, writer.document != watcher.document);  // EPUB: a document each

    // Added out of book order: the collection sorts them.
    std::vector<std::string> notes;
    for (int tenth : {7, 1, 5, 9, 3}) {
        const auto passage = Passage(document, tenth);
        ASSERT_TRUE(passage.first && passage.second) << tenth;
        VeskU_AnnotationItem note;
        note[QZClient::AnnotationParams::style] = tenth % 2 ? "solid:FFFF00" : "underline:FF0000";
        ASSERT_TRUE(VeskU_DocumentManager::AddNoteToDocument(document, passage.first,
                                                             passage.second, note));
        notes.push_back(note.GetID());
    }
    // Also added back to front, the later place first.
    std::vector<std::string> bookmarks;
    for (int tenth : {8, 2}) {
        VeskU_BookmarkItem mark;
        ASSERT_EQ(
            kReturnCode_OK,
            document->AddBookmark(Passage(document, tenth).first, "mark", mark).GetBaseCode());
        EXPECT_FALSE(mark.getSnippet().empty());
        // The limit is in bytes, as is size(), so a snippet with multi-byte characters holds fewer
        // characters than the limit.
        EXPECT_LE(mark.getSnippet().size(), VeskU_BookmarkCollection::kSnippetBytes);
        bookmarks.push_back(mark.GetID());
    }
    // Five notes and two bookmarks make seven messages. The watcher gets them although it made no
    // change itself, and in the order of the calls, not of the book: message 0 is the note at
    // tenth 7, message 6 the bookmark at tenth 2.
    EXPECT_EQ(7u, watcher.told.size());
    EXPECT_EQ("note added " + notes[0], watcher.told[0]);
    EXPECT_EQ("bookmark added " + bookmarks[1], watcher.told[6]);

    std::vector<VeskU_AnnotationItem> before;
    VeskU_DocumentManager::CopyNotesForDocument(document, before);
    std::vector<VeskU_BookmarkItem> marksBefore;
    VeskU_DocumentManager::CopyBookmarksForDocument(document, marksBefore);
    ASSERT_EQ(5u, before.size());
    std::vector<Seen> expected;
    for (const VeskU_AnnotationItem& note : before) expected.push_back(seen(note));
    // Strictly ascending, because the five notes start at different places. They were added as 7,
    // 1, 5, 9, 3 and must come out as 1, 3, 5, 7, 9.
    for (size_t i = 1; i < expected.size(); ++i) EXPECT_LT(expected[i - 1].p, expected[i].p);
    for (const Seen& note : expected) EXPECT_FALSE(note.highlighted.empty());

    // Both readers have to let go, or the next Open could be given the document still in memory
    // and the store would not be tested. The flush then settles pending writes before the book is
    // read again.
    VeskU_DocumentManager::ReleaseDocument(m_ean, &writer);
    VeskU_DocumentManager::ReleaseDocument(m_ean, &watcher);
    markstest::Flush();

    RecordingReader reader("reader");
    document = Open(reader);
    ASSERT_TRUE(document);
    std::vector<VeskU_AnnotationItem> after;
    VeskU_DocumentManager::CopyNotesForDocument(document, after);
    // Stops the test on a different count, since the loop below pairs the two lists by index.
    ASSERT_EQ(expected.size(), after.size());
    for (size_t i = 0; i < after.size(); ++i) expectSame(expected[i], seen(after[i]));
    std::vector<VeskU_BookmarkItem> marksAfter;
    VeskU_DocumentManager::CopyBookmarksForDocument(document, marksAfter);
    ASSERT_EQ(2u, marksAfter.size());
    for (size_t i = 0; i < marksAfter.size(); ++i) {
        EXPECT_EQ(marksBefore[i].GetID(), marksAfter[i].GetID());
        EXPECT_EQ(marksBefore[i].getSnippet(), marksAfter[i].getSnippet());
        EXPECT_EQ(marksBefore[i].getPageNumber(), marksAfter[i].getPageNumber());
        EXPECT_EQ(marksBefore[i].m_position.p, marksAfter[i].m_position.p);
    }
    // Every form was complete: reopening changed no row.
    for (const VeskU_AnnotationItem& note : after) {
        // A note is spread over three records: the annotation, its position and its link. The last
        // two are looked up through ids derived from the note's id, and none of the three may have
        // been rewritten by the reopening.
        EXPECT_FALSE(markstest::RowChanged(QZClient::ObjectTypes::Annotation, note.GetID()));
        EXPECT_FALSE(markstest::RowChanged(QZClient::ObjectTypes::AnnotationPosition,
                                           markstest::PositionRecord(note.GetID())));
        EXPECT_FALSE(markstest::RowChanged(QZClient::ObjectTypes::Link,
                                           markstest::LinkRecord(note.GetID())));
    }
    for (const VeskU_BookmarkItem& mark : marksAfter)
        EXPECT_FALSE(markstest::RowChanged(QZClient::ObjectTypes::Bookmark, mark.GetID()));
    VeskU_DocumentManager::ReleaseDocument(m_ean, &reader);
}

// The EANs differ so that the four books do not share a library entry.
INSTANTIATE_TEST_SUITE_P(Books, KitMarks,
                         ::testing::Values(MarksBook{"Epub", true, false, "9780000000609"},
                                           MarksBook{"Pdf", false, false, "9780000000616"},
                                           MarksBook{"PackagedEpub", true, true, "9780000000623"},
                                           MarksBook{"PackagedPdf", false, true, "9780000000630"}),
                         [](const ::testing::TestParamInfo<MarksBook>& book) {
                             // GoogleTest appends this to the test's name, as in
                             // NotesAndBookmarksComeBackAfterReopening/PackagedPdf. It must be
                             // unique within the suite and made of letters, digits or underscores.
                             return book.param.name;
                         });

}  // namespace
