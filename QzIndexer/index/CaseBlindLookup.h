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

// Appends to found, ascending, the index of every word of words[0, count) (ordered by strcmp)
// that equals word in every character up to letter case. Bytes of word that are no UTF-8 match
// only themselves.
void FindCaseBlind(const char* const* words, size_t count, const std::string& word,
                   std::vector<uint32_t>& found);

// The character all case forms of c share (c itself outside the unit letters).
char32_t CaseBlindKey(char32_t c);

// The word with each letter of the unit letters lower-cased (UTF-8 in, UTF-8 out).
std::string LowerCaseWord(const std::string& word);

}  // namespace QzIndexer
