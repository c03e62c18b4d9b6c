// One book opened with MuPDF, as the kit objects see it: chapter texts extracted in the
// reference layout, the stored page model, location strings, page names and the TOC.
//
// Page model (fixed once positions are stored):
// - PDF: chapter c is page c; p = c + n / (len(c) + 1).
// - EPUB: chapter c is spine item c with pages(c) = max(1, ceil(bytes(c) / 2048)) virtual
//   pages, bytes(c) its uncompressed size in the original archive; first(c) sums the pages
//   before it; p = first(c) + pages(c) * n / (len(c) + 1).
// - sp1 = ((c + 1) << 32) | n and sp2 = w, so positions round-trip exactly.
// Location strings: "qzk1|p|<page>|<n>|<w>" and "qzk1|e|<spine index>|<n>|<w>|<path>", the
// path percent-escaped for '%', '|' and control bytes.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../KitObjects.h"
#include "EpubAnchors.h"
#include "EpubArchive.h"
#include "EpubPackage.h"
#include "MuBridge.h"

namespace qzkit {

// What counts a chapter's non-whitespace characters without the book's own text: a renderer
// that lays the chapter out in its own instance (the count is the same in every layout).
class ChapterCounter {
  public:
    virtual ~ChapterCounter() = default;
    // False when it cannot count now.
    virtual bool countChapter(uint32_t c, uint32_t* length) = 0;
};

class MuBook : public BookCore {
  public:
    enum class Kind { Epub, Pdf };
    static constexpr uint64_t kEpubPageBytes = 2048;

    // Takes the document (closed with the book). For EPUB, archive is the rebuilt zip the
    // document reads and spine its chapters; chapters is MuPDF's chapter (EPUB) or page (PDF)
    // count.
    MuBook(Kind kind, qzmu_doc* doc, std::shared_ptr<const RebuiltArchive> archive,
           std::vector<EpubSpineItem> spine, uint32_t chapters);
    ~MuBook() override;

    uint32_t chapterCount() override { return m_chapterCount; }
    uint32_t chapterLength(uint32_t c) override { return lengthOf(c); }
    // A chapter not yet read for its text is measured by a counter when one can (renderers
    // register while they live), so that paging through a renderer's screens by page position
    // lays each chapter out once, in the renderer.
    void addCounter(ChapterCounter* counter) { m_counters.push_back(counter); }
    void removeCounter(ChapterCounter* counter);
    std::shared_ptr<const ChapterText> chapter(uint32_t c) override;

    dp::String bookmark(const Canonical& position) override;
    dpdoc::PagePosition pagePosition(const Canonical& position) override;
    void resolveToc(TocNode& node) override;
    double tocTargetPage(const TocNode& node) override;

    Kind kind() const { return m_kind; }
    double pageCount() const { return static_cast<double>(m_pageCount); }
    // Null outside [0, pageCount): false.
    bool positionFromPage(const dpdoc::PagePosition& page, Canonical* out);
    // Our location strings, and links or paths inside the book; false when unresolvable.
    bool positionFromBookmark(const std::string& bookmark, Canonical* out);
    std::string pageName(double pagePosition);
    // Reads the PDF page labels, at most maxLabels ranges; "W_..." strings about the tree.
    std::vector<std::string> loadPageLabels(uint32_t maxLabels);
    std::shared_ptr<TocNode> tocRoot();
    // What reading the outline met (error-list strings), handed out once.
    std::vector<std::string> takeTocWarnings() {
        std::vector<std::string> taken;
        taken.swap(m_tocWarnings);
        return taken;
    }
    // The rebuilt archive the EPUB document reads (null for PDF): renderers open it again.
    const std::shared_ptr<const RebuiltArchive>& archive() const { return m_archive; }
    qzmu_doc* muDocument() const { return m_doc; }

    // Bounds the cached chapter texts (characters); the book keeps at least two chapters.
    void setCacheLimit(size_t characters) { m_cacheLimit = characters; }
    // How many times a chapter's text was read from MuPDF (laid out, for EPUB).
    uint64_t chapterReads() const { return m_chapterReads; }
    // How many times a chapter's markup was read from the archive for its anchors: when MuPDF's
    // own read of it could not be kept (a chapter laid out before, or markup of another size).
    uint64_t markupReadsAgain() const { return m_markupReadsAgain; }
    // Tests: anchors from the markup read again and parsed by libxml2 alone, as the kit did
    // before it kept MuPDF's read and scanned it (the results must be the same).
    void setAnchorsTheSlowWay(bool slow) { m_anchorsSlow = slow; }

  private:
    // Where a line starts that stands lower than every earlier line of its page: the first
    // character at or below a height y is the first such mark at or below y, so contents
    // entries and links resolve from these without reading the page again.
    struct LineMark {
        float y;
        uint32_t n;
        uint32_t w;
    };
    struct ChapterInfo {
        bool measured = false;
        uint32_t length = 0;
        std::vector<uint32_t> pageStarts;  // non-space count before each MuPDF page
        std::vector<uint32_t> pageStartW;  // the caret's w at each page start
        std::vector<uint32_t> firstMark;   // index in marks of each page's first mark, and the end
        std::vector<LineMark> marks;
    };

    // Kept out of line: its loop over every character is the walk's, whatever calls it.
    __attribute__((noinline)) ChapterText extract(uint32_t c, ChapterInfo& info);
    uint32_t lengthOf(uint32_t c);
    uint64_t virtualPages(uint32_t c) const;
    double pageValue(uint32_t c, uint32_t n, uint32_t length) const;
    bool locate(uint32_t c, int page, float y, Canonical* out);
    bool resolveLink(const std::string& uri, Canonical* out);
    // resolveLink with the link's chapter and id already found (linkChapter).
    bool resolveLinkTo(const std::string& uri, int target, const std::string& id, Canonical* out);
    // The element of an EPUB chapter that an id names, at its first text (EpubAnchors.h); false
    // when the chapter's markup has no such id or its text is not found.
    bool locateAnchor(uint32_t c, const std::string& id, Canonical* out);
    // Places the anchors of chapter c from its text just read (once per chapter): all of them, or
    // those up to the last the contents name there.
    // With kept, the chapter's markup as MuPDF read it laying the chapter out.
    void placeChapterAnchors(uint32_t c, const ChapterText& text, bool all,
                             const unsigned char* kept = nullptr, size_t keptLength = 0);
    // The chapter's text; with anchors, its anchors placed when it is first read.
    std::shared_ptr<const ChapterText> readChapter(uint32_t c, bool anchors);
    // The spine chapter a "path#id" or "path" target inside the book names, and the id (empty
    // for "path"); -1 for "path#" and outside the spine.
    int linkChapter(const std::string& uri, std::string* id) const;
    // The id a link names, empty for none.
    static std::string linkFragment(const std::string& uri);
    int muChapter(uint32_t c) const { return m_kind == Kind::Pdf ? 0 : static_cast<int>(c); }
    int muPage(uint32_t c, int page) const {
        return m_kind == Kind::Pdf ? static_cast<int>(c) : page;
    }

    Kind m_kind;
    qzmu_doc* m_doc;
    std::shared_ptr<const RebuiltArchive> m_archive;
    std::vector<EpubSpineItem> m_spine;
    uint32_t m_chapterCount;
    std::vector<uint64_t> m_firstPage;
    uint64_t m_pageCount = 0;
    std::vector<ChapterInfo> m_info;
    std::vector<uint32_t> m_counted;  // lengths from counters, UINT32_MAX when none
    std::vector<ChapterCounter*> m_counters;

    std::list<uint32_t> m_lru;
    std::unordered_map<uint32_t,
                       std::pair<std::shared_ptr<const ChapterText>, std::list<uint32_t>::iterator>>
        m_cache;
    size_t m_cachedChars = 0;
    size_t m_cacheLimit = size_t(1) << 15;
    uint64_t m_chapterReads = 0;
    qzmu_chars m_scratch{};

    struct PageLabel {
        int64_t start;
        char style;
        std::string prefix;
        int64_t first;
    };
    std::vector<PageLabel> m_labels;  // by start
    std::shared_ptr<TocNode> m_toc;
    std::vector<std::string> m_tocWarnings;

    // The rebuilt archive read again for chapter markup, opened at the first anchor asked for;
    // and per chapter asked for, its anchors' places. The chapters the contents point into by
    // id have theirs placed as their text is first read (a walk of the whole book then leaves
    // nothing to read again for the contents).
    struct AnchorPlace {
        uint32_t n;
        uint32_t w;
    };
    std::unique_ptr<ZipArchive> m_markup;
    bool m_markupOpened = false;
    std::unordered_map<uint32_t, std::unordered_map<std::string, AnchorPlace>> m_anchors;
    // The ids the contents name in each chapter. Anchors are placed in document order, each
    // from the one before, so placing them up to the last of these gives the same places as
    // placing all; a chapter cut short is placed whole when another of its ids is asked.
    std::unordered_map<uint32_t, std::unordered_set<std::string>> m_anchorsWanted;
    std::unordered_set<uint32_t> m_anchorsCut;
    uint64_t m_markupReadsAgain = 0;
    bool m_anchorsSlow = false;
    // The last chapter's markup text, its room kept for the next up to a bound (characters).
    static constexpr size_t kKeptMarkupText = size_t(1) << 18;
    MarkupAnchors m_markupText;
    std::unordered_map<std::string, uint32_t> m_spineChapters;  // the first of each path
};

std::string formatPageLabel(char style, const std::string& prefix, int64_t number);

}  // namespace qzkit
