// Case-blind lookup in a chunk's sorted word list: the dictionary words that equal a typed word
// in any letter case.
//
// Two characters are the same letter in another case when both are letters of the text units
// (Latin-1, Latin Extended Additional, Greek, Cyrillic) and their lower cases of their upper
// cases agree (Unicode case mapping as the C.UTF-8 locale has it: e and E, ü and Ü, ß and ẞ,
// σ, ς and Σ, д and Д). Every other character matches only itself.
//
// The list is sorted by bytes, so the words matching a prefix form one range, and the matches of
// a word are found by narrowing ranges one character at a time: two binary searches per case form
// of each character, over a range that only shrinks, and only along prefixes the list holds. No
// part of the list is scanned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QzIndexer {

// A word made ready for case-blind lookups: its characters' case forms found once, for the
// lookups of one query in many word lists.
class CaseBlindWord {
  public:
    CaseBlindWord() = default;
    explicit CaseBlindWord(const std::string& word);

    const std::string& text() const { return m_text; }
    // Appends to found, ascending, the index of every word of words[0, count) (ordered by
    // strcmp) that equals the word in every character up to letter case. Bytes of the word that
    // are no UTF-8 match only themselves.
    void find(const char* const* words, size_t count, std::vector<uint32_t>& found) const;

  private:
    // One character of the word: its case forms, [first, last) of the shared pool, or its own
    // bytes when it has none (first null).
    struct Piece {
        const std::string* first = nullptr;
        const std::string* last = nullptr;
        std::string self;
    };
    std::string m_text;
    std::vector<Piece> m_pieces;
    bool m_searchable = false;  // neither empty nor holding a NUL
};

// CaseBlindWord(word).find(words, count, found).
void FindCaseBlind(const char* const* words, size_t count, const std::string& word,
                   std::vector<uint32_t>& found);

// The character all case forms of c share (c itself outside the unit letters).
char32_t CaseBlindKey(char32_t c);

// The key every case form of a word shares: each character as CaseBlindKey gives it, each byte
// that is no UTF-8 as U+FFFD (UTF-8 in, UTF-8 out).
std::string CaseBlindWordKey(const char* word, size_t length);
// The same into key (its bytes replaced), for callers that make many.
void CaseBlindWordKeyInto(const char* word, size_t length, std::string& key);

// The word with each letter of the unit letters lower-cased (UTF-8 in, UTF-8 out).
std::string LowerCaseWord(const std::string& word);

}  // namespace QzIndexer
