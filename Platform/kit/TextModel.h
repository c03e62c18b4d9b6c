// The kit's text model, shared by the MuPDF kit and the fake kit.
//
// A book is a list of chapters (EPUB spine items, PDF pages, fake pages). Each chapter's text
// holds the book's characters with every whitespace run reduced to one ' ' or '\n' and none at
// either end; reading crosses from one non-empty chapter to the next through a virtual "\n".
// A caret is canonically (c, n, w): the chapter, the count of non-whitespace characters before
// it, and w = 1 when it stands after a whitespace character. Whitespace is the space and
// U+0009..U+000D. These rules, and the text units below, are fixed: stored positions and index
// files depend on them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qzkit {

constexpr char32_t kSoftHyphen = 0x00AD;

bool isSpace(char32_t c);
// What a chapter's text keeps of an extracted character that is not whitespace.
inline bool isTextCharacter(char32_t c) {
    return !(c == 0x20 || (c >= 0x09 && c <= 0x0D)) && c >= 0x20 && c != 0x7F && c <= 0x10FFFF;
}
// Letters of text units: U+0041..U+007A, U+00C0..U+00FF but U+00D7 and U+00F7,
// U+0386..U+03FF but U+0387, U+0400..U+0481, U+048A..U+052F, U+1E00..U+1EFF.
bool isUnitLetter(char32_t c);
bool isUnitDigit(char32_t c);

void appendUtf8(std::string& out, char32_t c);
std::string toUtf8(const std::u32string& text);
// Strict decoding; each invalid byte becomes U+FFFD.
std::u32string fromUtf8(const std::string& text);
// The UTF-8 sequence at s[i] of s[0..n): its length, the code point in c; 0 when the bytes there
// are no valid sequence (overlong, surrogate, past U+10FFFF, truncated, stray continuation).
size_t decodeUtf8At(const unsigned char* s, size_t n, size_t i, char32_t& c);

struct ChapterText {
    std::u32string text;
    std::vector<uint32_t> nonSpace;  // index in text of each non-whitespace character
    uint32_t length() const { return static_cast<uint32_t>(nonSpace.size()); }
};

// Builds a chapter's text from extracted characters, lines and blocks.
class ChapterTextBuilder {
  public:
    void add(char32_t c);
    void lineBreak();   // a space unless whitespace is already pending
    void blockBreak();  // a newline
    uint32_t nonSpaceCount() const { return m_out.length(); }
    ChapterText finish();

  private:
    ChapterText m_out;
    int m_pending = 0;  // 0 none, 1 space, 2 newline
};

ChapterText chapterFromUtf8(const std::string& text);

struct Canonical {
    uint32_t c = 0;
    uint32_t n = 0;
    uint32_t w = 0;
};
int compareCanonical(const Canonical& a, const Canonical& b);

// A caret as an index into its chapter's text, [0, text.size()].
struct Caret {
    uint32_t c = 0;
    uint32_t index = 0;
};
inline bool operator<(const Caret& a, const Caret& b) {
    return a.c != b.c ? a.c < b.c : a.index < b.index;
}
inline bool operator==(const Caret& a, const Caret& b) {
    return a.c == b.c && a.index == b.index;
}

// n beyond the chapter's length is clamped; w counts only where whitespace precedes.
uint32_t caretIndex(const ChapterText& chapter, uint32_t n, uint32_t w);
Canonical canonicalAt(uint32_t c, const ChapterText& chapter, uint32_t index);

class TextSource {
  public:
    virtual ~TextSource() = default;
    virtual uint32_t chapterCount() = 0;
    // Never null: a chapter that cannot be read is empty.
    virtual std::shared_ptr<const ChapterText> chapter(uint32_t c) = 0;
};

Caret toCaret(TextSource& source, const Canonical& position);
Canonical toCanonical(TextSource& source, const Caret& caret);

// The text unit that starts at text[start] (neither whitespace nor a soft hyphen that flags
// drop), appended to unit: with the join flags a maximal run of unit letters or of digits, else
// the one character; soft hyphens inside a run are dropped when flags say so and do not end it.
// Answers the index after the unit. The one place of the unit rule: the walker below (and so the
// index writer) and the search's reading of typed words both cut units with it.
size_t readUnit(const std::u32string& text, size_t start, unsigned int flags, std::u32string& unit);
// The units of a text as the index writer's walk cuts a chapter of it (flags 0x17).
std::vector<std::u32string> splitUnits(const std::string& utf8);

// Moves a caret over the text by fragments (dpdoc::ContentIteratorFlags).
class TextWalker {
  public:
    TextWalker(TextSource& source, const Caret& start);
    // False, and the caret unchanged, at the end (beginning).
    bool next(unsigned int flags, std::u32string& fragment);
    bool previous(unsigned int flags, std::u32string& fragment);
    const Caret& caret() const { return m_caret; }
    // toCanonical(source, caret()) from the chapter the walker holds; walking forward, its
    // count goes on from the last one asked for instead of being searched for again.
    Canonical canonical();

  private:
    TextSource& m_source;
    Caret m_caret;
    std::shared_ptr<const ChapterText> m_text;
    // The last canonical() of m_text: the non-whitespace characters before index.
    const ChapterText* m_countedText = nullptr;
    uint32_t m_countedIndex = 0;
    uint32_t m_counted = 0;
};

// The text from a to b, chapters joined by "\n"; empty when b is not after a.
std::u32string textBetween(TextSource& source, const Caret& a, const Caret& b);

// Searches with dpdoc::SearchFlags. Forward: the first match starting in [start, end), or with
// the wrap flag and end <= start in [start, book end) and then [book beginning, end). Backward:
// the last match starting in [end, start), or with wrap and end >= start in [beginning, start)
// and then [end, book end). So start == end with wrap covers the book once. poll() runs between
// chapters and every few thousand characters; false stops the search, which then fails.
bool searchText(TextSource& source, const Caret& start, const Caret& end, unsigned int flags,
                const std::string& pattern, const std::function<bool()>& poll, Caret* matchStart,
                Caret* matchEnd);

}  // namespace qzkit
