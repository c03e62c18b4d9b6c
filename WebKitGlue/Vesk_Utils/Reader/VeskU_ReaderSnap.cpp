// Moving the ends of a double-clicked selection out to the word's edges and of a triple-clicked
// one out to the sentence's, character by character through the kit's content iterator, never
// past the current screen. Word characters and white space are the C library's wide classes.
#include <cwctype>
#include <vector>

#include "VeskP_Text.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Reader.h"

namespace {

// Words after which a period does not end a sentence.
const wchar_t* const kAbbreviations[] = {L"Dr", L"Mr", L"Mrs", L"Ms", L"St", L"Ave", L"Ph", L"D"};
// Positions this close behind the screen's edge still count as on it (pages).
const double kEdgeTolerance = 0.001;
// More characters than any screen shows: a kit whose steps never reach the edge stops here.
const int kMaxSteps = 1 << 16;

bool endsWithAbbreviation(const std::wstring& text) {
    for (const wchar_t* word : kAbbreviations) {
        const std::wstring w(word);
        if (text.size() >= w.size() && text.compare(text.size() - w.size(), w.size(), w) == 0)
            return true;
    }
    return false;
}

bool isClosingQuote(wchar_t c) {
    return c == L'"' || c == L'\u201D';
}

bool isDelimiter(wchar_t c) {
    return c == L'.' || c == L'?' || c == L'!';
}

// The distance of position a from b in pages, the sub-positions as signed differences.
double distance(const dpdoc::PagePosition& a, const dpdoc::PagePosition& b) {
    return (a.p - b.p) + static_cast<double>(static_cast<int64_t>(a.sp1 - b.sp1)) / 1e20 +
           static_cast<double>(static_cast<int64_t>(a.sp2 - b.sp2)) / 1e37;
}

// A sentence delimiter met moving backward: 3 plus the characters between it and the next
// sentence (a closing quote and the white space after it), or 0 when nothing separates them.
// visited holds the characters passed backward, its last one the character after the delimiter.
int boundaryBehind(const std::wstring& visited) {
    if (visited.empty())
        return 0;
    int kind = -1;
    size_t n = 1;
    if (isClosingQuote(visited.back())) {
        n = 2;
        kind = 4;
    }
    while (n <= visited.size() && std::iswspace(static_cast<wint_t>(visited[visited.size() - n]))) {
        kind = static_cast<int>(n) + 3;
        ++n;
    }
    return kind < 0 ? 0 : kind;
}

std::wstring wide(const dp::String& text) {
    return VeskP_Utf8ToWide(text.utf8());
}

}  // namespace

void VeskU_Reader::MouseSelectionSnapIfNecessary() {
    if (m_clickCount <= 1)
        return;
    VeskU_GlobalLock lock;
    if (!m_selectionEnd)
        m_selectionEnd = m_selectionStart;
    MouseSelectionSnapOneSide(true);
    MouseSelectionSnapOneSide(false);
}

void VeskU_Reader::MouseSelectionSnapOneSide(bool startSide) {
    VeskU_GlobalLock lock;
    if (!m_pDocument || !m_pDocument->GetDpDoc() || !m_pRenderer)
        return;
    dp::ref<dpdoc::Location>& target = startSide ? m_selectionStart : m_selectionEnd;
    if (!target)
        return;
    const bool sentences = m_clickCount == 3;
    dpdoc::ContentIterator* it = nullptr;
    bool direct = true;
    if (IsReflowable() || !startSide) {
        it = m_pDocument->getContentIterator(dpdoc::CV_TEXT, target);
    } else {
        // On a page the walk back begins one character past the hit; a first character that
        // is no word character is then stepped over rather than ending the word.
        direct = false;
        dpdoc::ContentIterator* scratch =
            m_pDocument->getContentIterator(dpdoc::CV_TEXT, m_selectionStart);
        if (scratch) {
            scratch->next(0);
            dp::ref<dpdoc::Location> at = scratch->getCurrentPosition();
            scratch->release();
            if (at)
                it = m_pDocument->getContentIterator(dpdoc::CV_TEXT, at);
        }
    }
    if (!it)
        return;
    dp::ref<dpdoc::Location> edge =
        startSide ? m_pRenderer->getScreenBeginning() : m_pRenderer->getScreenEnd();
    if (!edge) {
        it->release();
        return;
    }
    dpdoc::PagePosition edgePosition{0, 0, 0};
    edge->getPagePositionEx(&edgePosition);
    const double sign = startSide ? 1.0 : -1.0;

    std::vector<dp::ref<dpdoc::Location>> history;
    std::wstring visited, current;
    bool first = true, afterSentenceEnd = false;
    for (int steps = 0; steps < kMaxSteps; ++steps) {
        const dp::String step = startSide ? it->previous(0) : it->next(0);
        if (step.isNull() || step.length() == 0)
            break;
        if (!current.empty())
            visited += current;
        current = wide(step);
        if (current.size() != 1)
            break;
        const wchar_t c = current[0];
        int kind = 0;
        if (!sentences) {
            kind = std::iswalnum(static_cast<wint_t>(c)) ? 1 : 0;
        } else if (afterSentenceEnd) {
            kind = isClosingQuote(c) ? 3 : 0;
        } else if (!isDelimiter(c)) {
            kind = 1;
        } else if (!startSide) {
            kind = c == L'.' && endsWithAbbreviation(visited) ? 1 : 2;
        } else {
            bool abbreviation = false;
            if (c == L'.') {
                std::wstring before;
                for (int i = 0; i < 3; ++i) {
                    const std::wstring one = wide(it->previous(0));
                    if (one.size() != 1)
                        break;
                    before.insert(0, one);
                }
                abbreviation = endsWithAbbreviation(before);
            }
            kind = abbreviation ? 1 : boundaryBehind(visited);
        }
        afterSentenceEnd = kind == 2;
        if (kind >= 4) {
            for (int undo = kind - 3; undo > 0 && !history.empty(); --undo) {
                target = history.back();
                history.pop_back();
            }
            break;
        }
        if (kind == 0) {
            if (!first || direct)
                break;
            first = false;
            continue;
        }
        dp::ref<dpdoc::Location> position = it->getCurrentPosition();
        if (!position)
            break;
        dpdoc::PagePosition at{0, 0, 0};
        position->getPagePositionEx(&at);
        first = false;
        if (sign * distance(at, edgePosition) < -kEdgeTolerance)
            break;
        history.push_back(target);
        target = position;
        if (kind == 3)
            break;
    }
    it->release();

    if (history.empty() || !history.back() || history.back().get() == target.get() ||
        !m_selectionStart || !m_selectionEnd)
        return;
    // A move that made the kit split the selection into more boxes than without it went past
    // the text the selection shows; it is taken back.
    dpdoc::RangeInfo* whole = m_pRenderer->getRangeInfo(m_selectionStart, m_selectionEnd);
    if (!whole)
        return;
    const int wholeCount = whole->getBoxCount();
    whole->release();
    dpdoc::RangeInfo* back = startSide
                                 ? m_pRenderer->getRangeInfo(history.back(), m_selectionEnd)
                                 : m_pRenderer->getRangeInfo(m_selectionStart, history.back());
    const int backCount = back ? back->getBoxCount() : 0;
    if (back)
        back->release();
    if (wholeCount < backCount)
        target = history.back();
}
