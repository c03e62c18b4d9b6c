#include "TextPagesSource.h"

#include <cstring>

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
    uint8_t kept[128];  // 1 for the characters a page's length counts
    AsciiKinds() {
        for (char32_t c = 0; c < 128; ++c) {
            of[c] = qzkit::isSpace(c)            ? kSpace
                    : !qzkit::isTextCharacter(c) ? kNoText
                    : qzkit::isUnitLetter(c)     ? kLetter
                    : qzkit::isUnitDigit(c)      ? kDigit
                                                 : kOther;
            kept[c] = of[c] > kNoText;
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

// The characters the model keeps of a page: all but white space and control characters (an
// ASCII byte told by a table).
uint32_t textLength(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    uint32_t count = 0;
    for (size_t i = 0; i < size;) {
        uint64_t word;
        if (i + 8 <= size && (std::memcpy(&word, s + i, 8), (word & 0x8080808080808080ull) == 0)) {
            // Eight ASCII characters.
            count += kAscii.kept[s[i]] + kAscii.kept[s[i + 1]] + kAscii.kept[s[i + 2]] +
                     kAscii.kept[s[i + 3]] + kAscii.kept[s[i + 4]] + kAscii.kept[s[i + 5]] +
                     kAscii.kept[s[i + 6]] + kAscii.kept[s[i + 7]];
            i += 8;
            continue;
        }
        if (s[i] < 0x80) {
            count += kAscii.of[s[i]] > kNoText;
            ++i;
            continue;
        }
        size_t length = 0;
        const Kind kind = kindAt(s, size, i, &length);
        count += kind != kSpace && kind != kNoText;
        i += length;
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
// after white space (w = 0), and the first at the book's start. A unit is given where it lies in
// its page, unless something was dropped inside it or it is a byte of no valid sequence: those
// are made in m_unit.
bool TextPagesSource::NextUnitBytes(const char*& unitText, size_t& unitLength,
                                    dpdoc::PagePosition& before) {
    if (!m_started) {
        m_started = true;
        if (!startPage(0))
            return false;
        m_afterPage = 0;
        m_afterN = 0;
        m_afterLength = m_length;
    }
    if (m_page < m_pages.size()) {
        // Most units: ASCII white space, then a run of ASCII characters of one kind that ends
        // at the page's end, at white space or at a character of another kind.
        const std::string& text = m_pages[m_page].text;
        const size_t size = text.size();
        const auto* s = reinterpret_cast<const unsigned char*>(text.data());
        size_t at = m_at;
        while (at < size && s[at] < 0x80 && kAscii.of[s[at]] <= kNoText) ++at;
        m_at = at;
        if (at < size && s[at] < 0x80) {
            const Kind kind = kAscii.of[s[at]];
            size_t end = at + 1;
            if (kind != kOther) {
                while (end < size && s[end] < 0x80 && kAscii.of[s[end]] == kind) ++end;
            }
            // (What a control character or a character past ASCII does to the run is the
            // general walk's.)
            if (kind == kOther || end == size || (s[end] < 0x80 && kAscii.of[s[end]] != kNoText)) {
                placeBefore(before);
                m_n += static_cast<uint32_t>(end - at);
                m_at = end;
                m_afterPage = static_cast<uint32_t>(m_page);
                m_afterN = m_n;
                m_afterLength = m_length;
                unitLength = end - at;
                unitText = unitBytes(s, size, at, unitLength);
                return true;
            }
        }
    }
    Kind run = kNoText;  // the kind of the unit being read; kNoText before its first character
    size_t from = 0;     // where the unit starts in its page
    bool made = false;   // the unit is in m_unit
    const unsigned char* s = nullptr;
    for (;;) {
        if (m_page >= m_pages.size())
            return false;
        const std::string& text = m_pages[m_page].text;
        const size_t size = text.size();
        s = reinterpret_cast<const unsigned char*>(text.data());
        if (run == kNoText) {
            // White space and control characters before a unit, ASCII ones by the table.
            while (m_at < size && s[m_at] < 0x80 && kAscii.of[s[m_at]] <= kNoText) ++m_at;
        }
        if (m_at >= size) {
            if (run != kNoText)
                break;
            if (!startPage(m_page + 1))
                return false;
            continue;
        }
        size_t length = 0;
        const Kind kind = kindAt(s, size, m_at, &length);
        if (kind == kSpace) {
            if (run != kNoText)
                break;
            m_at += length;
            continue;
        }
        if (kind == kNoText || kind == kSoftHyphen) {
            if (run != kNoText && !made) {
                // Dropped inside the unit: its bytes are no longer one piece of the page.
                m_unit.assign(text, from, m_at - from);
                made = true;
            }
            m_n += kind == kSoftHyphen;
            m_at += length;
            continue;
        }
        if (run != kNoText && (kind != run || run == kOther))
            break;
        if (run == kNoText) {
            placeBefore(before);
            run = kind;
            from = m_at;
        }
        if (run == kOther) {
            if (length == 1 && s[m_at] >= 0x80) {
                m_unit.assign("\xEF\xBF\xBD");  // a byte of no valid sequence reads as U+FFFD
                made = true;
            }
            ++m_n;
            m_at += length;
            break;
        }
        // The run's characters up to the next one that is not of its kind or not ASCII.
        size_t end = m_at + length;
        while (end < size && s[end] < 0x80 && kAscii.of[s[end]] == run) ++end;
        if (made)
            m_unit.append(text, m_at, end - m_at);
        m_n += static_cast<uint32_t>(1 + (end - m_at - length));
        m_at = end;
    }
    m_afterPage = static_cast<uint32_t>(m_page);
    m_afterN = m_n;
    m_afterLength = m_length;
    if (made) {
        // A string's room holds kShortUnitLoad bytes at least.
        unitText = m_unit.data();
        unitLength = m_unit.size();
        return true;
    }
    unitLength = m_at - from;
    unitText = unitBytes(s, m_pages[m_page].text.size(), from, unitLength);
    return true;
}

void TextPagesSource::placeBefore(dpdoc::PagePosition& before) const {
    const uint64_t page = m_pages[m_afterPage].index;
    before.p = static_cast<double>(page) +
               static_cast<double>(m_afterN) / (static_cast<double>(m_afterLength) + 1.0);
    before.sp1 = ((page + 1) << 32) | m_afterN;
    before.sp2 = 0;
}

const char* TextPagesSource::unitBytes(const unsigned char* s, size_t size, size_t from,
                                       size_t length) {
    if (length <= kShortUnitLoad && size - from < kShortUnitLoad) {
        // A short unit at the page's end: its load would pass the page's bytes.
        std::memcpy(m_shortUnit, s + from, length);
        return m_shortUnit;
    }
    return reinterpret_cast<const char*>(s + from);
}

bool TextPagesSource::NextUnit(std::string& unit, dpdoc::PagePosition& before) {
    const char* text = nullptr;
    size_t length = 0;
    if (!NextUnitBytes(text, length, before)) {
        unit.clear();
        return false;
    }
    unit.assign(text, length);
    return true;
}

}  // namespace QzIndexer
