// The search library that the stack's start-up installs (VeskU_InstallSearchLibrary), over the
// real core-cloud calls and a real store: a book of the library with its index file, and notes
// placed by the position-data strings their link records are named with.
#include "Annotation.h"
#include "Librarian.h"
#include "LibraryParams.h"
#include "LibraryTestSupport.h"
#include "NoteParams.h"
#include "RmsdkDocument.h"
#include "SearchLibrary.h"
#include "TextPagesSource.h"
#include "VeskU_Folders.h"
#include "VeskU_LibrarySearch.h"
#include "VeskU_PositionData.h"
#include "VeskU_Search.h"

namespace {

using namespace QzIndexer;

const char kBook[] = "9780000000631";

class InstalledSearchLibrary : public librarytest::LibraryFixture {
  protected:
    void SetUp() override {
        librarytest::LibraryFixture::SetUp();
        StoreProduct(kBook, "Herons");
        auto* source =
            new TextPagesSource({TextPage{0, "Grey herons wade in shallow water and eat fish"},
                                 TextPage{1, "Nothing of the birds here, only words after words"}},
                                2);
        RmsdkDocument writer;
        writer.setSourceOpener(
            [source](const std::string&) { return std::unique_ptr<IndexSource>(source); });
        ASSERT_TRUE(writer.createIndex(VeskU_GenerateIndexFilePath(kBook), kBook));
        VeskU_InstallSearchLibrary();
    }
    // A note of the book; its link record named as given, none when linkName is null.
    void Note(const char* linkName, const std::string& style) {
        QZClient::Annotation note{std::string()};
        note.setEan(kBook);
        note[QZClient::AnnotationParams::style] = style;
        if (linkName)
            note.link()[QZClient::LinkParams::name] = std::string(linkName);
        QZInternal::Librarian::LibrarianAutoLockAndTransaction guard(true, false);
        QZInternal::Librarian& lib = guard;
        EXPECT_EQ(kReturnCode_OK, lib.commit(true));
        lib.clear();
    }

    VeskU_RefCounted<SortedResults> Search(const std::vector<std::string>& terms) {
        std::map<std::string, SortedResults*> out;
        EXPECT_TRUE(VeskU_SearchProducts(terms, {kBook}, false, nullptr, nullptr, out));
        EXPECT_EQ(1u, out.size());
        VeskU_RefCounted<SortedResults> held(out.empty() ? nullptr : out.begin()->second);
        VeskU_SortSearchResults(held, kSearchResultsSortOrder_Relevance);
        return held;
    }
};

TEST_F(InstalledSearchLibrary, ScoresAndSpansANoteOverAHit) {
    SearchLibrary* library = GetSearchLibrary();
    ASSERT_NE(nullptr, library);
    EXPECT_TRUE(library->HasProduct(kBook));
    std::vector<SearchNote> notes;
    EXPECT_FALSE(library->GetNotes(kBook, notes)) << "no note yet";
    const double unnoted = Search({"herons", "fish"})->m_results.at(0).score();

    // A note over the first page; one without a link record and one whose link holds no
    // position lie nowhere.
    const std::string over =
        VeskU_UpdateOrCreatePositionDataString("", {0.0, 0, 0}, {0.99, 0, 0}, "1", "Herons");
    Note(over.c_str(), "solid:green");
    Note(nullptr, "solid:yellow");
    Note("not a position", "underline:red");
    ASSERT_TRUE(library->GetNotes(kBook, notes));
    ASSERT_EQ(3u, notes.size());
    size_t placed = 0;
    for (const SearchNote& note : notes) placed += note.start.p >= 0;
    EXPECT_EQ(1u, placed);

    VeskU_RefCounted<SortedResults> results = Search({"herons", "fish"});
    ASSERT_EQ(1u, results->m_results.size());
    const Result& result = results->m_results[0];
    // Both words lie under the note: +15, and one span over them.
    EXPECT_DOUBLE_EQ(unnoted + 15.0, result.score());
    ASSERT_EQ(1u, result.noteSpans().size());
    EXPECT_EQ("solid:green", result.noteSpans()[0].style);
    EXPECT_EQ(0, result.noteSpans()[0].start);
    EXPECT_EQ(L"Grey herons wade in shallow water and eat fish",
              result.excerpt().substr(0, result.noteSpans()[0].end));
}

}  // namespace
