#include "TextPagesSource.h"

namespace QzIndexer {

TextPagesSource::TextPagesSource(std::vector<TextPage> pages, uint32_t pageCount, bool reflowable)
    : m_pages(std::move(pages)), m_pageCount(pageCount), m_reflowable(reflowable) {}

void TextPagesSource::addChapter(const std::string& title, const dpdoc::PagePosition& position) {
    m_chapterTitles.push_back(title);
    m_chapterPositions.push_back(position);
}

std::shared_ptr<const qzkit::ChapterText> TextPagesSource::chapter(uint32_t c) {
    for (int i = 0; i < 2; ++i) {
        if (m_cachedIndex[i] == c)
            return m_cached[i];
    }
    auto text = std::make_shared<const qzkit::ChapterText>(
        c < m_pages.size() ? qzkit::chapterFromUtf8(m_pages[c].text) : qzkit::ChapterText());
    m_cachedIndex[1] = m_cachedIndex[0];
    m_cached[1] = std::move(m_cached[0]);
    m_cachedIndex[0] = c;
    m_cached[0] = text;
    return text;
}

dpdoc::PagePosition TextPagesSource::positionAt(const qzkit::Caret& caret) {
    if (caret.c >= m_pages.size())
        return dpdoc::PagePosition{-1.0, 0, 0};
    std::shared_ptr<const qzkit::ChapterText> text = chapter(caret.c);
    qzkit::Canonical at = qzkit::canonicalAt(caret.c, *text, caret.index);
    const uint64_t page = m_pages[caret.c].index;
    dpdoc::PagePosition position;
    position.p = static_cast<double>(page) +
                 static_cast<double>(at.n) / (static_cast<double>(text->length()) + 1.0);
    position.sp1 = ((page + 1) << 32) | at.n;
    position.sp2 = at.w;
    return position;
}

dpdoc::PagePosition TextPagesSource::positionOf(uint32_t pageIndex, uint32_t n) {
    for (uint32_t c = 0; c < m_pages.size(); ++c) {
        if (m_pages[c].index == pageIndex) {
            std::shared_ptr<const qzkit::ChapterText> text = chapter(c);
            qzkit::Caret caret;
            caret.c = c;
            caret.index =
                n < text->length() ? text->nonSpace[n] : static_cast<uint32_t>(text->text.size());
            return positionAt(caret);
        }
    }
    return dpdoc::PagePosition{static_cast<double>(pageIndex), 0, 0};
}

void TextPagesSource::GetChapterAndPageNames(std::vector<std::string>& chapters,
                                             std::vector<std::string>& pages) {
    chapters.insert(chapters.end(), m_chapterTitles.begin(), m_chapterTitles.end());
    for (uint32_t i = 0; i < m_pageCount; ++i)
        pages.push_back(i < m_pageNames.size() ? m_pageNames[i] : std::to_string(i + 1));
}

void TextPagesSource::GetChapterPositions(std::vector<dpdoc::PagePosition>& positions) {
    positions.insert(positions.end(), m_chapterPositions.begin(), m_chapterPositions.end());
}

bool TextPagesSource::NextUnit(std::string& unit, dpdoc::PagePosition& before) {
    if (!m_walker)
        m_walker.reset(new qzkit::TextWalker(*this, qzkit::Caret()));
    qzkit::Caret start = m_walker->caret();
    if (!m_walker->next(dpdoc::CI_JOIN_ALPHA | dpdoc::CI_JOIN_NUMERIC |
                            dpdoc::CI_IGNORE_WHITESPACE | dpdoc::CI_IGNORE_SOFT_HYPHEN,
                        m_fragment)) {
        return false;
    }
    before = positionAt(start);
    unit.clear();
    for (char32_t c : m_fragment) qzkit::appendUtf8(unit, c);
    return true;
}

}  // namespace QzIndexer
