// A book given as page texts, read by the rules of the kit's text model: each page is one chapter
// of the model, so its units are the kit's, and positions follow the kit's fixed-layout page
// model (p = page + n / (len + 1), sp1 = (page + 1) << 32 | n, sp2 = w). Units are read straight
// from the UTF-8 of the pages, with the counts the model would give. Pages keep their numbers:
// a page left out (white space only) still has its page name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IndexSource.h"
#include "TextModel.h"

namespace QzIndexer {

struct TextPage {
    uint32_t index;    // 0-based page index in the book
    std::string text;  // UTF-8
};

class TextPagesSource : public IndexSource, private qzkit::TextSource {
  public:
    // Pages in ascending index order; pageCount covers every index (page names "1", "2", ...).
    TextPagesSource(std::vector<TextPage> pages, uint32_t pageCount, bool reflowable = false);

    void setPageNames(std::vector<std::string> names) { m_pageNames = std::move(names); }
    void addChapter(const std::string& title, const dpdoc::PagePosition& position);
    // The position before the n-th non-space character of the given page (for contents).
    dpdoc::PagePosition positionOf(uint32_t pageIndex, uint32_t n);

    bool IsReflowable() override { return m_reflowable; }
    void GetChapterAndPageNames(std::vector<std::string>& chapters,
                                std::vector<std::string>& pages) override;
    void GetChapterPositions(std::vector<dpdoc::PagePosition>& positions) override;
    bool NextUnit(std::string& unit, dpdoc::PagePosition& before) override;
    // The unit where it lies in its page when it is one piece of it (most are): not copied.
    bool NextUnitBytes(const char*& text, size_t& length, dpdoc::PagePosition& before) override;
    double GetPageCount() override { return m_pageCount; }

  private:
    uint32_t chapterCount() override { return static_cast<uint32_t>(m_pages.size()); }
    std::shared_ptr<const qzkit::ChapterText> chapter(uint32_t c) override;
    dpdoc::PagePosition positionAt(const qzkit::Caret& caret);

    std::vector<TextPage> m_pages;
    uint32_t m_pageCount;
    bool m_reflowable;
    std::vector<std::string> m_pageNames;
    std::vector<std::string> m_chapterTitles;
    std::vector<dpdoc::PagePosition> m_chapterPositions;
    // The texts made last: the walker reads one page at a time.
    uint32_t m_cachedIndex[2] = {UINT32_MAX, UINT32_MAX};
    std::shared_ptr<const qzkit::ChapterText> m_cached[2];
    // The unit walk: the page and byte it stands at, the non-space characters before that byte
    // and in the whole page, and the caret after the last unit (where the next is placed).
    bool startPage(size_t page);
    // The position before the unit that starts now: at the caret after the unit before.
    void placeBefore(dpdoc::PagePosition& before) const;
    // The bytes of a unit of the page s (size bytes) at from, where a caller may load
    // kShortUnitLoad bytes of a short one.
    const char* unitBytes(const unsigned char* s, size_t size, size_t from, size_t length);
    size_t m_page = 0;
    size_t m_at = 0;
    uint32_t m_n = 0;
    uint32_t m_length = 0;
    bool m_started = false;
    uint32_t m_afterPage = 0, m_afterN = 0, m_afterLength = 0;
    // A unit that is not one piece of its page, and a short one too near its page's end to be
    // loaded there.
    std::string m_unit;
    char m_shortUnit[kShortUnitLoad] = {};
};

}  // namespace QzIndexer
