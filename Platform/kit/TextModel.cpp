/*
 * Turns extracted characters into normalised chapter text, maps positions to and from that text,
 * and walks, cuts and searches it. The builder's output is the base of all the rest: whitespace is
 * already collapsed there, so the position conversions, the walker and the search can work on
 * plain indexes into a chapter. Stored positions count non-whitespace characters, while carets are
 * indexes; caretIndex and canonicalAt convert between the two. The walker and splitUnits share
 * readUnit, so both cut the same units. The walker and textBetween join non-empty chapters with a
 * virtual newline, whereas a search match lies within one chapter.
 */
#include "TextModel.h"

#include <wctype.h>

#include <algorithm>

#include "Kit.h"

namespace qzkit {

bool isSpace(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D);
}

bool isUnitLetter(char32_t c) {
    // The range runs unbroken from 'A' to 'z', so the six characters between 'Z' and 'a', such as
    // '[' and '_', join runs as well. Narrowing it would cut units differently from the index
    // files already written.
    if (c >= 0x41 && c <= 0x7A)
        return true;
    if (c >= 0xC0 && c <= 0xFF)
        return c != 0xD7 && c != 0xF7;
    if (c >= 0x386 && c <= 0x3FF)
        return c != 0x387;
    if (c >= 0x400 && c <= 0x481)
        return true;
    if (c >= 0x48A && c <= 0x52F)
        return true;
    return c >= 0x1E00 && c <= 0x1EFF;
}

bool isUnitDigit(char32_t c) {
    return c >= '0' && c <= '9';
}

// Surrogates and values past U+10FFFF have no UTF-8 form and are written as U+FFFD, so the output
// is valid whatever comes in. The lead byte holds the top bits and each following byte six more:
// U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string toUtf8(const std::u32string& text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) appendUtf8(out, c);
    return out;
}

// Needs i < n, since the lead byte is read unchecked. On a result of 0, c may be unset or hold a
// half-built value, so callers must look at the length first.
size_t decodeUtf8At(const unsigned char* s, size_t n, size_t i, char32_t& c) {
    unsigned char b = s[i];
    size_t len;
    if (b < 0x80) {
        c = b;
        // Leads C0 and C1 could only begin overlong forms and F5 upwards only values past
        // U+10FFFF, so the ranges below leave them out along with stray continuation bytes.
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        c = b & 0x1F;
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        c = b & 0x0F;
        len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
        c = b & 0x07;
        len = 4;
    } else {
        return 0;
    }
    // Checked before the loop, which would otherwise read past the end when the text stops in
    // mid-sequence.
    if (i + len > n) {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return len;
}

std::u32string fromUtf8(const std::string& text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        char32_t c;
        size_t len = decodeUtf8At(s, n, i, c);
        if (len == 0) {
            out.push_back(0xFFFD);
            // Only one byte is skipped, so that decoding picks up again at the next possible lead.
            // The bytes E2 82 41 give U+FFFD, U+FFFD and 'A': the broken sequence does not swallow
            // the letter.
            ++i;
            continue;
        }
        out.push_back(c);
        i += len;
    }
    return out;
}

// Whitespace is only noted here and written when the next text character arrives. That is what
// collapses runs and keeps both ends of the chapter free of whitespace.
void ChapterTextBuilder::add(char32_t c) {
    if (isSpace(c)) {
        int kind = c == '\n' ? 2 : 1;
        // The stronger kind wins within a run: 'a', space, newline, space, 'b' becomes "a\nb".
        if (kind > m_pending)
            m_pending = kind;
        return;
    }
    // Other control characters carry no text.
    if (!isTextCharacter(c))
        return;
    // While the text is still empty the pending whitespace is dropped, so index 0 of a non-empty
    // chapter is always a non-whitespace character. caretIndex relies on this for n = 0.
    if (m_pending && !m_out.text.empty())
        m_out.text.push_back(m_pending == 2 ? U'\n' : U' ');
    m_pending = 0;
    // Recorded before the push, when the size is still the index the character is about to get.
    // The entries therefore rise strictly, which the binary searches over nonSpace need.
    m_out.nonSpace.push_back(static_cast<uint32_t>(m_out.text.size()));
    m_out.text.push_back(c);
}

void ChapterTextBuilder::lineBreak() {
    // A pending newline must not be weakened to a space. Returning here also means that the last
    // character of the text, tested below, is really the last one added, with no unwritten
    // whitespace after it.
    if (m_pending)
        return;
    // A line that ends in a dash continues on the next one without a space: the layout broke
    // a compound such as "mother-in-law" there.
    char32_t last = m_out.text.empty() ? 0 : m_out.text.back();
    if (last == U'-' || (last >= 0x2010 && last <= 0x2014))
        return;
    m_pending = 1;
}

// Overrides a pending space, and several breaks in a row still give one newline. One at the start
// or end of the chapter leaves no trace.
void ChapterTextBuilder::blockBreak() {
    m_pending = 2;
}

// Whitespace still pending is discarded, so the text never ends in any. The swaps leave the
// builder empty and ready for another chapter.
ChapterText ChapterTextBuilder::finish() {
    ChapterText done;
    done.text.swap(m_out.text);
    done.nonSpace.swap(m_out.nonSpace);
    done.text.shrink_to_fit();
    done.nonSpace.shrink_to_fit();
    m_pending = 0;
    return done;
}

ChapterText chapterFromUtf8(const std::string& text) {
    ChapterTextBuilder builder;
    for (char32_t c : fromUtf8(text)) builder.add(c);
    return builder.finish();
}

// Orders by chapter, then count, then w. The last matters around a whitespace character: (0, 2, 0)
// stands before it and (0, 2, 1) after it, in the same order as their caret indexes.
int compareCanonical(const Canonical& a, const Canonical& b) {
    if (a.c != b.c)
        return a.c < b.c ? -1 : 1;
    if (a.n != b.n)
        return a.n < b.n ? -1 : 1;
    if (a.w != b.w)
        return a.w < b.w ? -1 : 1;
    return 0;
}

// Goes to just after the n-th non-whitespace character, then over the whitespace if w asks for it.
// In "ab cd" nonSpace is 0, 1, 3, 4, so n = 2 gives index 2 with w = 0 and index 3 with w = 1.
uint32_t caretIndex(const ChapterText& chapter, uint32_t n, uint32_t w) {
    if (n == 0 || chapter.nonSpace.empty())
        return 0;
    if (n > chapter.length())
        n = chapter.length();
    uint32_t index = chapter.nonSpace[n - 1] + 1;
    // One step is enough because the builder never leaves two whitespace characters together. If
    // none follows, w is ignored.
    if (w && index < chapter.text.size() && isSpace(chapter.text[index]))
        ++index;
    return index;
}

// The inverse of caretIndex for any index within the text. In "ab cd" index 3 has two entries of
// nonSpace below it and a space before it, giving n = 2, w = 1. An index past the end is taken as
// the end.
Canonical canonicalAt(uint32_t c, const ChapterText& chapter, uint32_t index) {
    Canonical out;
    out.c = c;
    if (index > chapter.text.size())
        index = static_cast<uint32_t>(chapter.text.size());
    // nonSpace is sorted, so the position of the first entry not below index is also the number of
    // non-whitespace characters before it.
    out.n = static_cast<uint32_t>(
        std::lower_bound(chapter.nonSpace.begin(), chapter.nonSpace.end(), index) -
        chapter.nonSpace.begin());
    out.w = index > 0 && isSpace(chapter.text[index - 1]) ? 1 : 0;
    return out;
}

// n is clamped to the chapter's length by caretIndex, but the chapter number is passed on as it
// stands.
Caret toCaret(TextSource& source, const Canonical& position) {
    Caret caret;
    caret.c = position.c;
    caret.index = caretIndex(*source.chapter(position.c), position.n, position.w);
    return caret;
}

Canonical toCanonical(TextSource& source, const Caret& caret) {
    return canonicalAt(caret.c, *source.chapter(caret.c), caret.index);
}

// ---- walking ----

TextWalker::TextWalker(TextSource& source, const Caret& start)
    : m_source(source), m_caret(start), m_text(source.chapter(start.c)) {
    // The walker indexes the text directly, so a caret past the end is pulled back to the end
    // once, here.
    if (m_caret.index > m_text->text.size()) {
        m_caret.index = static_cast<uint32_t>(m_text->text.size());
    }
}

namespace {

enum RunKind { kSingle, kLetters, kDigits };

// The first character read decides the kind for the whole run, and letters and digits never mix:
// "abc12" is "abc" and "12" even with both join flags.
RunKind runKind(unsigned int flags, char32_t c) {
    if ((flags & dpdoc::CI_JOIN_ALPHA) && isUnitLetter(c))
        return kLetters;
    if ((flags & dpdoc::CI_JOIN_NUMERIC) && isUnitDigit(c))
        return kDigits;
    return kSingle;
}

bool continuesRun(RunKind kind, char32_t c) {
    return kind == kLetters ? isUnitLetter(c) : kind == kDigits ? isUnitDigit(c) : false;
}

}  // namespace

// Needs start < text.size(). With letters joined and soft hyphens dropped, "co", U+00AD, "op"
// appends "coop" and answers 5. The unit is appended to, not replaced, so the caller passes an
// empty one.
size_t readUnit(const std::u32string& text, size_t start, unsigned int flags,
                std::u32string& unit) {
    const bool dropSoftHyphens = (flags & dpdoc::CI_IGNORE_SOFT_HYPHEN) != 0;
    size_t at = start;
    const char32_t first = text[at++];
    unit.push_back(first);
    const RunKind kind = runKind(flags, first);
    while (kind != kSingle && at < text.size()) {
        const char32_t more = text[at];
        // Soft hyphens after the last letter are passed here too, so the answer may lie beyond
        // them. When they are not dropped, one ends the run, as it is no unit letter.
        if (more == kSoftHyphen && dropSoftHyphens) {
            ++at;
        } else if (continuesRun(kind, more)) {
            unit.push_back(more);
            ++at;
        } else {
            break;
        }
    }
    return at;
}

std::vector<std::u32string> splitUnits(const std::string& utf8) {
    constexpr unsigned int kIndexFlags = dpdoc::CI_JOIN_ALPHA | dpdoc::CI_JOIN_NUMERIC |
                                         dpdoc::CI_IGNORE_WHITESPACE | dpdoc::CI_IGNORE_SOFT_HYPHEN;
    // Made as a chapter's text is, so that what a book's text drops is dropped here too.
    const ChapterText chapter = chapterFromUtf8(utf8);
    std::vector<std::u32string> units;
    for (size_t at = 0; at < chapter.text.size();) {
        const char32_t c = chapter.text[at];
        // readUnit takes its first character without question, so whitespace and soft hyphens have
        // to be skipped before it is called. "don't 42" gives "don", "'", "t" and "42".
        if (isSpace(c) || c == kSoftHyphen) {
            ++at;
            continue;
        }
        units.emplace_back();
        at = readUnit(chapter.text, at, kIndexFlags, units.back());
    }
    return units;
}

// Gives what canonicalAt would, but keeps the last count. Asking after each step forward through a
// chapter then costs only the characters passed, not a new binary search each time.
Canonical TextWalker::canonical() {
    const ChapterText& chapter = *m_text;
    const uint32_t index =
        std::min<uint32_t>(m_caret.index, static_cast<uint32_t>(chapter.text.size()));
    // As canonicalAt's search, the entries of nonSpace below index: counted on from the last
    // caret when this one follows it in the same chapter (the walker passed those characters),
    // else searched for.
    uint32_t n;
    // The kept count is a valid start only for the same text and an index no smaller than the
    // last. After a step back the search below starts afresh.
    if (m_countedText == &chapter && index >= m_countedIndex) {
        n = m_counted;
        const uint32_t length = chapter.length();
        while (n < length && chapter.nonSpace[n] < index) ++n;
    } else {
        n = static_cast<uint32_t>(
            std::lower_bound(chapter.nonSpace.begin(), chapter.nonSpace.end(), index) -
            chapter.nonSpace.begin());
    }
    m_countedText = &chapter;
    m_countedIndex = index;
    m_counted = n;
    Canonical out;
    out.c = m_caret.c;
    out.n = n;
    out.w = index > 0 && isSpace(chapter.text[index - 1]) ? 1 : 0;
    return out;
}

// Each turn of the loop either yields a fragment, skips one ignored character or moves to the next
// chapter with text. Runs end with the chapter, so a unit never spans two.
bool TextWalker::next(unsigned int flags, std::u32string& fragment) {
    fragment.clear();
    const bool dropSoftHyphens = (flags & dpdoc::CI_IGNORE_SOFT_HYPHEN) != 0;
    for (;;) {
        const std::u32string& text = m_text->text;
        if (m_caret.index >= text.size()) {
            uint32_t count = m_source.chapterCount();
            // The search for the next chapter uses a local number, so the caret stays where it was
            // when no text follows.
            uint32_t c = m_caret.c + 1;
            std::shared_ptr<const ChapterText> following;
            for (; c < count; ++c) {
                following = m_source.chapter(c);
                if (!following->text.empty())
                    break;
            }
            if (c >= count)
                return false;
            // Must be read before m_text is replaced: text refers into the old chapter, which may
            // be freed by that assignment. Going round the loop binds the reference anew. Leaving
            // an empty chapter yields no newline, as the walk has no text behind it there.
            bool crossesText = !text.empty();
            m_caret.c = c;
            m_caret.index = 0;
            m_text = following;
            // The old chapter's address may be reused by a later one, so the pointer test in
            // canonical() must not see it again.
            m_countedText = nullptr;
            if (crossesText && !(flags & dpdoc::CI_IGNORE_WHITESPACE)) {
                fragment.push_back(U'\n');
                return true;
            }
            continue;
        }
        char32_t ch = text[m_caret.index];
        if (isSpace(ch)) {
            ++m_caret.index;
            if (flags & dpdoc::CI_IGNORE_WHITESPACE)
                continue;
            fragment.push_back(ch);
            return true;
        }
        if (ch == kSoftHyphen && dropSoftHyphens) {
            ++m_caret.index;
            continue;
        }
        m_caret.index = static_cast<uint32_t>(readUnit(text, m_caret.index, flags, fragment));
        return true;
    }
}

// Mirrors next(): the caret stands after the character to be read, and chapters are entered at
// their end. From the middle of a run it yields only the part before the caret.
bool TextWalker::previous(unsigned int flags, std::u32string& fragment) {
    fragment.clear();
    const bool dropSoftHyphens = (flags & dpdoc::CI_IGNORE_SOFT_HYPHEN) != 0;
    for (;;) {
        const std::u32string& text = m_text->text;
        if (m_caret.index == 0) {
            uint32_t c = m_caret.c;
            std::shared_ptr<const ChapterText> preceding;
            bool found = false;
            while (c > 0) {
                --c;
                preceding = m_source.chapter(c);
                if (!preceding->text.empty()) {
                    found = true;
                    break;
                }
            }
            if (!found)
                return false;
            // As in next(), read while the old chapter is still held.
            bool crossesText = !text.empty();
            m_caret.c = c;
            m_caret.index = static_cast<uint32_t>(preceding->text.size());
            m_text = preceding;
            m_countedText = nullptr;
            if (crossesText && !(flags & dpdoc::CI_IGNORE_WHITESPACE)) {
                fragment.push_back(U'\n');
                return true;
            }
            continue;
        }
        char32_t ch = text[m_caret.index - 1];
        if (isSpace(ch)) {
            --m_caret.index;
            if (flags & dpdoc::CI_IGNORE_WHITESPACE)
                continue;
            fragment.push_back(ch);
            return true;
        }
        if (ch == kSoftHyphen && dropSoftHyphens) {
            --m_caret.index;
            continue;
        }
        --m_caret.index;
        fragment.push_back(ch);
        RunKind kind = runKind(flags, ch);
        while (kind != kSingle && m_caret.index > 0) {
            char32_t more = text[m_caret.index - 1];
            // Soft hyphens in front of the run's first letter are passed as well, so the caret can
            // come to rest before them.
            if (more == kSoftHyphen && dropSoftHyphens) {
                --m_caret.index;
            } else if (continuesRun(kind, more)) {
                fragment.push_back(more);
                --m_caret.index;
            } else {
                break;
            }
        }
        // The run was gathered from its last character to its first.
        std::reverse(fragment.begin(), fragment.end());
        return true;
    }
}

// Empty chapters add neither text nor a newline, which matches the walker's virtual newlines.
std::u32string textBetween(TextSource& source, const Caret& a, const Caret& b) {
    std::u32string out;
    if (!(a < b))
        return out;
    bool textBefore = false;
    for (uint32_t c = a.c; c <= b.c && c < source.chapterCount(); ++c) {
        std::shared_ptr<const ChapterText> chapter = source.chapter(c);
        const std::u32string& text = chapter->text;
        if (text.empty())
            continue;
        size_t from = c == a.c ? std::min<size_t>(a.index, text.size()) : 0;
        size_t to = c == b.c ? std::min<size_t>(b.index, text.size()) : text.size();
        if (textBefore)
            out.push_back(U'\n');
        if (to > from)
            out.append(text, from, to - from);
        // Set even when nothing was taken from the chapter: from the end of one chapter to index 3
        // of the next gives a newline and three characters.
        textBefore = true;
    }
    return out;
}

// ---- search ----

namespace {

// Brings the pattern to the form prepareText gives a chapter: "  Foo \n bar " becomes "foo bar"
// when case is ignored. Trailing whitespace stays pending and is never written. A pattern of
// whitespace alone comes out empty.
std::u32string preparePattern(const std::string& pattern, bool matchCase) {
    std::u32string out;
    bool pendingSpace = false;
    for (char32_t c : fromUtf8(pattern)) {
        if (isSpace(c)) {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace)
            out.push_back(U' ');
        pendingSpace = false;
        out.push_back(matchCase ? c : static_cast<char32_t>(towlower(static_cast<wint_t>(c))));
    }
    return out;
}

// Keeps one output character for each input character, so a match's index in the result is also
// its index in the raw text. Newlines become spaces, which lets a phrase match across a line or
// block break.
std::u32string prepareText(const std::u32string& text, bool matchCase) {
    std::u32string out(text.size(), U' ');
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (isSpace(c))
            continue;
        out[i] = matchCase ? c : static_cast<char32_t>(towlower(static_cast<wint_t>(c)));
    }
    return out;
}

bool isWordChar(char32_t c) {
    return iswalnum(static_cast<wint_t>(c)) != 0;
}

// Looks only at the characters just outside the match. "cat" is refused in "concat" but accepted
// in "cat's", because the apostrophe is not alphanumeric.
bool wholeWordAt(const std::u32string& text, size_t at, size_t length) {
    if (at > 0 && isWordChar(text[at - 1]))
        return false;
    if (at + length < text.size() && isWordChar(text[at + length]))
        return false;
    return true;
}

// The number of starting positions tried between two calls of poll().
constexpr size_t kPollEvery = 4096;

// Searches one chapter. raw, pattern and poll are borrowed and must outlive the search. stopped
// tells a search that was broken off from one that found nothing, as both answer false.
struct ChapterSearch {
    const std::u32string* raw;
    std::u32string hay;
    const std::u32string* pattern;
    bool wholeWord;
    const std::function<bool()>* poll;
    bool stopped = false;

    bool accept(size_t at) const { return !wholeWord || wholeWordAt(*raw, at, pattern->size()); }

    // First match starting in [lo, hi).
    bool forward(size_t lo, size_t hi, size_t& at) {
        const size_t m = pattern->size();
        size_t pos = lo;
        while (pos < hi) {
            size_t chunkEnd = std::min(hi, pos + kPollEvery);
            // The window reaches m - 1 past the chunk so that a match starting on its last
            // position is seen whole: with m = 5 and a chunk of [0, 4096) it ends at 4100. The
            // pattern must not be empty, which searchText ensures.
            size_t windowEnd = std::min(hay.size(), chunkEnd + m - 1);
            while (pos < chunkEnd && pos + m <= windowEnd) {
                auto found = std::search(hay.begin() + static_cast<std::ptrdiff_t>(pos),
                                         hay.begin() + static_cast<std::ptrdiff_t>(windowEnd),
                                         pattern->begin(), pattern->end());
                size_t s = static_cast<size_t>(found - hay.begin());
                if (found == hay.begin() + static_cast<std::ptrdiff_t>(windowEnd) ||
                    s >= chunkEnd) {
                    break;
                }
                if (accept(s)) {
                    at = s;
                    return true;
                }
                // Moves on by one, not by the pattern's length, since an overlapping candidate may
                // still be a whole word.
                pos = s + 1;
            }
            pos = chunkEnd;
            if (pos < hi && !(*poll)()) {
                stopped = true;
                return false;
            }
        }
        return false;
    }

    // Last match starting in [lo, hi).
    bool backward(size_t lo, size_t hi, size_t& at) {
        const size_t m = pattern->size();
        size_t pos = hi;  // candidates start below pos
        while (pos > lo) {
            // The minimum is taken before subtracting, so the unsigned chunkStart cannot fall
            // below lo.
            size_t chunkStart = pos - std::min(pos - lo, kPollEvery);
            // The latest candidate starts at pos - 1 and so ends here: pos = 10 and m = 3 give 12.
            size_t windowEnd = std::min(hay.size(), pos - 1 + m);
            size_t limit = windowEnd;
            while (limit >= chunkStart + m) {
                auto first = hay.begin() + static_cast<std::ptrdiff_t>(chunkStart);
                auto last = hay.begin() + static_cast<std::ptrdiff_t>(limit);
                auto found = std::find_end(first, last, pattern->begin(), pattern->end());
                if (found == last)
                    break;
                size_t s = static_cast<size_t>(found - hay.begin());
                if (s < pos && accept(s)) {
                    at = s;
                    return true;
                }
                // Cuts off the last character of the refused match, so the next find_end can
                // return a start of s - 1 at the latest.
                limit = s + m - 1;
            }
            pos = chunkStart;
            if (pos > lo && !(*poll)()) {
                stopped = true;
                return false;
            }
        }
        return false;
    }
};

// A half-open range of places where a match may start, not of the text it may cover.
struct Region {
    Caret lo;
    Caret hi;
};

}  // namespace

bool searchText(TextSource& source, const Caret& start, const Caret& end, unsigned int flags,
                const std::string& pattern, const std::function<bool()>& poll, Caret* matchStart,
                Caret* matchEnd) {
    const uint32_t count = source.chapterCount();
    if (count == 0)
        return false;
    const bool matchCase = (flags & dpdoc::SF_MATCH_CASE) != 0;
    const bool backwardSearch = (flags & dpdoc::SF_BACK) != 0;
    const bool wrap = (flags & dpdoc::SF_WRAP) != 0;
    std::u32string needle = preparePattern(pattern, matchCase);
    if (needle.empty())
        return false;

    Caret bookBegin;
    Caret bookEnd;
    bookEnd.c = count - 1;
    bookEnd.index = static_cast<uint32_t>(source.chapter(count - 1)->text.size());

    // Listed in the order they are to be searched. Forward with wrap, start (2, 10) and end (1, 5)
    // give (2, 10) to the book's end, then the beginning to (1, 5). Without wrap, a range that is
    // empty or runs the wrong way leaves no region and the search fails.
    std::vector<Region> regions;
    if (!backwardSearch) {
        if (start < end) {
            regions.push_back({start, end});
        } else if (wrap) {
            regions.push_back({start, bookEnd});
            regions.push_back({bookBegin, end});
        }
    } else {
        if (end < start) {
            regions.push_back({end, start});
        } else if (wrap) {
            regions.push_back({bookBegin, start});
            regions.push_back({end, bookEnd});
        }
    }

    for (const Region& region : regions) {
        uint32_t last = std::min(region.hi.c, count - 1);
        for (uint32_t step = 0; step <= last - std::min(region.lo.c, last); ++step) {
            // Backward searches take the region's chapters from the last to the first, so the
            // first hit is the one nearest to the start.
            uint32_t c = backwardSearch ? last - step : region.lo.c + step;
            if (step > 0 && !poll())
                return false;
            std::shared_ptr<const ChapterText> chapter = source.chapter(c);
            const std::u32string& raw = chapter->text;
            size_t lo = c == region.lo.c ? std::min<size_t>(region.lo.index, raw.size()) : 0;
            // Limits only where a match starts. With an end index of 5, a four-character match at
            // 4 is found and ends at 8.
            size_t hi =
                c == region.hi.c ? std::min<size_t>(region.hi.index, raw.size()) : raw.size();
            // The book end is inclusive for a match that starts there (never: nothing follows).
            if (lo >= hi || raw.size() < needle.size())
                continue;
            ChapterSearch search;
            search.raw = &raw;
            search.hay = prepareText(raw, matchCase);
            search.pattern = &needle;
            search.wholeWord = (flags & dpdoc::SF_WHOLE_WORD) != 0;
            search.poll = &poll;
            size_t at = 0;
            bool found = backwardSearch ? search.backward(lo, hi, at) : search.forward(lo, hi, at);
            // Without this test a stopped search would pass for a chapter without a match and the
            // loop would go on to the next.
            if (search.stopped)
                return false;
            if (found) {
                matchStart->c = c;
                matchStart->index = static_cast<uint32_t>(at);
                matchEnd->c = c;
                // Pattern and text both count in code points, so the needle's size is the match's
                // length in the raw text. The two results are written only on success.
                matchEnd->index = static_cast<uint32_t>(at + needle.size());
                return true;
            }
        }
    }
    return false;
}

}  // namespace qzkit
