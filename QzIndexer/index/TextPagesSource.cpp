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

namespace {

enum Kind : uint8_t { kSpace, kNoText, kLetter, kDigit, kOther, kSoftHyphen };

struct AsciiKinds {
    Kind of[128];
    AsciiKinds() {
        for (char32_t c = 0; c < 128; ++c) {
            of[c] = qzkit::isSpace(c)            ? kSpace
                    : !qzkit::isTextCharacter(c) ? kNoText
                    : qzkit::isUnitLetter(c)     ? kLetter
                    : qzkit::isUnitDigit(c)      ? kDigit
                                                 : kOther;
        }
    }
};
const AsciiKinds kAscii;

// The code point at s[i] as the model reads it (a byte of no valid sequence is U+FFFD), its
// kind and its length in bytes.
inline Kind kindAt(const unsigned char* s, size_t n, size_t i, size_t* length) {
    if (s[i] < 0x80) {
        *length = 1;
        return kAscii.of[s[i]];
    }
    char32_t c = 0;
    size_t got = qzkit::decodeUtf8At(s, n, i, c);
    if (got == 0) {
        *length = 1;
        return kOther;  // U+FFFD
    }
    *length = got;
    if (qzkit::isSpace(c))
        return kSpace;
    if (!qzkit::isTextCharacter(c))
        return kNoText;
    if (c == qzkit::kSoftHyphen)
        return kSoftHyphen;
    return qzkit::isUnitLetter(c) ? kLetter : qzkit::isUnitDigit(c) ? kDigit : kOther;
}

// The characters the model keeps of a page: all but white space and control characters.
uint32_t textLength(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    uint32_t count = 0;
    for (size_t i = 0, length = 0; i < text.size(); i += length) {
        const Kind kind = kindAt(s, text.size(), i, &length);
        count += kind != kSpace && kind != kNoText;
    }
    return count;
}

}  // namespace

bool TextPagesSource::startPage(size_t page) {
    m_page = page;
    m_at = 0;
    m_n = 0;
    if (page >= m_pages.size())
        return false;
    m_length = textLength(m_pages[page].text);
    return true;
}

// The model's walk with flags 0x17: white space skipped (it ends a run), control characters
// dropped (they do not), a soft hyphen dropped but counted, runs of letters and of digits joined,
// any other character alone; a unit stands at the caret after the unit before it, which is never
// after white space (w = 0), and the first at the book's start.
bool TextPagesSource::NextUnit(std::string& unit, dpdoc::PagePosition& before) {
    if (!m_started) {
        m_started = true;
        if (!startPage(0))
            return false;
        m_afterPage = 0;
        m_afterN = 0;
        m_afterLength = m_length;
    }
    unit.clear();
    Kind run = kNoText;  // the kind of the unit being read; kNoText before its first character
    for (;;) {
        if (m_page >= m_pages.size())
            return false;
        const std::string& text = m_pages[m_page].text;
        if (m_at >= text.size()) {
            if (run != kNoText)
                break;
            if (!startPage(m_page + 1))
                return false;
            continue;
        }
        const auto* s = reinterpret_cast<const unsigned char*>(text.data());
        size_t length = 0;
        const Kind kind = kindAt(s, text.size(), m_at, &length);
        if (kind == kSpace) {
            if (run != kNoText)
                break;
            m_at += length;
            continue;
        }
        if (kind == kNoText) {
            m_at += length;
            continue;
        }
        if (kind == kSoftHyphen) {
            ++m_n;
            m_at += length;
            continue;
        }
        if (run != kNoText && (kind != run || run == kOther))
            break;
        if (run == kNoText) {
            const uint64_t page = m_pages[m_afterPage].index;
            before.p = static_cast<double>(page) +
                       static_cast<double>(m_afterN) / (static_cast<double>(m_afterLength) + 1.0);
            before.sp1 = ((page + 1) << 32) | m_afterN;
            before.sp2 = 0;
            run = kind;
        }
        if (run == kOther) {
            if (length == 1 && s[m_at] >= 0x80)
                unit.append("\xEF\xBF\xBD");  // a byte of no valid sequence reads as U+FFFD
            else
                unit.append(text, m_at, length);
            ++m_n;
            m_at += length;
            break;
        }
        // The run's characters up to the next one that is not of its kind or not ASCII.
        size_t end = m_at + length;
        while (end < text.size() && s[end] < 0x80 && kAscii.of[s[end]] == run) ++end;
        size_t count = 1 + (end - m_at - length);
        unit.append(text, m_at, end - m_at);
        m_n += static_cast<uint32_t>(count);
        m_at = end;
    }
    m_afterPage = static_cast<uint32_t>(m_page);
    m_afterN = m_n;
    m_afterLength = m_length;
    return true;
}

}  // namespace QzIndexer
