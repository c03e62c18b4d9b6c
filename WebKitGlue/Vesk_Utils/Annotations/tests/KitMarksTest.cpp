// Notes and bookmarks of real books (an EPUB and a PDF made by the kit's fixtures) through the
// document manager and a real store: what is stored comes back after closing and reopening.
#include <gtest/gtest.h>

#include "KitFixtures.h"
#include "MarksTestSupport.h"
#include "NoteParams.h"
#include "ObjectTypes.h"
#include "TestSupport.h"
#include "VeskU_Document.h"
#include "VeskU_DocumentManager.h"

namespace {

using gluetest::RecordingReader;

struct Seen {
    std::string id, start, end, positionData, highlighted, pageName, chapterName;
    double p;
};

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

class KitMarks : public ::testing::TestWithParam<bool> {
  protected:
    void TearDown() override { gluetest::ResetLibrary(); }
    void SetUp() override {
        gluestandins::Reset();
        gluetest::ResetLibrary();
        const std::string dir = qztest::MakeTempDir("book");
        if (GetParam()) {
            m_path = kittest::writeEpub(dir, "book.epub", kittest::standardBook());
        } else {
            kittest::PdfSpec recipe;
            recipe.pages = {"Preface text\nwith two lines", "Chapter one begins\nhere and goes on",
                            "More of chapter one\nwith many words", "Chapter two\nends the book"};
            recipe.labels = {{0, 'r', "", 1}, {1, 'D', "", 1}};
            recipe.outline = {{"Preface", "#page=1"}, {"One", "#page=2"}, {"Two", "#page=4"}};
            m_path = kittest::writePdf(dir, "book.pdf", recipe);
        }
        markstest::AddLibraryProduct(m_ean, m_path);
    }

    VeskU_Document* Open(RecordingReader& reader) {
        ReturnCode result(kReturnCode_OK, "", 0);
        reader.document = VeskU_DocumentManager::GetDocument(m_ean, &reader, "", false, result);
        EXPECT_TRUE(reader.document) << result.GetDescriptiveError();
        return reader.document;
    }

    platformtest::RealStore m_store;
    std::string m_ean = "9780000000609";
    std::string m_path;
};

TEST_P(KitMarks, NotesAndBookmarksComeBackAfterReopening) {
    RecordingReader writer("writer"), watcher("watcher");
    VeskU_Document* document = Open(writer);
    ASSERT_TRUE(document);
    ASSERT_TRUE(Open(watcher));
    EXPECT_EQ(GetParam(), writer.document != watcher.document);  // EPUB: a document each

    std::vector<dp::ref<dpdoc::Location>> carets = kittest::allCarets(document->GetDpDoc());
    ASSERT_GT(carets.size(), 100u);
    // Added out of book order: the collection sorts them.
    std::vector<std::string> notes;
    for (int tenth : {7, 1, 5, 9, 3}) {
        const size_t from = carets.size() * tenth / 10;
        VeskU_AnnotationItem note;
        note[QZClient::AnnotationParams::style] = tenth % 2 ? "solid:FFFF00" : "underline:FF0000";
        ASSERT_TRUE(VeskU_DocumentManager::AddNoteToDocument(document, carets[from],
                                                             carets[from + 12], note));
        notes.push_back(note.GetID());
    }
    std::vector<std::string> bookmarks;
    for (int tenth : {8, 2}) {
        VeskU_BookmarkItem mark;
        ASSERT_EQ(kReturnCode_OK,
                  document->AddBookmark(carets[carets.size() * tenth / 10], "mark", mark)
                      .GetBaseCode());
        EXPECT_FALSE(mark.getSnippet().empty());
        bookmarks.push_back(mark.GetID());
    }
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
    for (size_t i = 1; i < expected.size(); ++i) EXPECT_LT(expected[i - 1].p, expected[i].p);
    for (const Seen& note : expected) EXPECT_FALSE(note.highlighted.empty());

    VeskU_DocumentManager::ReleaseDocument(m_ean, &writer);
    VeskU_DocumentManager::ReleaseDocument(m_ean, &watcher);
    markstest::Flush();

    RecordingReader reader("reader");
    document = Open(reader);
    ASSERT_TRUE(document);
    std::vector<VeskU_AnnotationItem> after;
    VeskU_DocumentManager::CopyNotesForDocument(document, after);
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

INSTANTIATE_TEST_SUITE_P(Books, KitMarks, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& book) {
                             return book.param ? std::string("Epub") : std::string("Pdf");
                         });

}  // namespace
