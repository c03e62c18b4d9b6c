// Query terms: the dictionary words that count as a match of each term of a query in one loaded
// chunk (the term in any letter case, its English stem in any letter case), stop words, and the
// word indexes at which a phrase starts.
//
// A typed term is cut into text units as the index writer cut the book's text. A term of one
// unit is matched as a word; a term of several ("read.table", "C++", "std::cout", a run of CJK
// characters) is matched as the phrase of its units, in word mode beside the other terms. In
// phrase mode the units of all terms, in order, are one phrase.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CaseBlindLookup.h"

struct sb_stemmer;

namespace QzIndexer {

class DictionaryData;

// The 30 short stop words, in their fixed order.
extern const char* const g_stopWordsShortList[30];

enum DerivativeType {
    kDerivativeExact = 0,  // the term itself and its case forms
    kDerivativeStem = 1,   // the term's stem and the stem's case forms
};

// One query term, or one dictionary word derived from it, within one loaded chunk.
struct TermStat {
    std::string m_text;
    bool m_isPhrase = false;
    DerivativeType m_derivativeType = kDerivativeExact;
    int m_count = 0;                          // word indexes of the word in the chunk
    const uint32_t* m_occurrences = nullptr;  // those word indexes, in the chunk's postings
    TermStat* m_parent = nullptr;             // the query term's record, for a derivative
    std::vector<TermStat> m_derivatives;
    bool m_isStopWord = false;
    // The term's place among the distinct terms; 32 bits, so terms never share one.
    uint32_t m_termIndex = 0;
    std::vector<uint32_t> m_phraseStarts;  // the phrase record's starts, ascending
    uint32_t m_phraseLength = 0;           // the phrase record's units
    // Per unit of the phrase: typed right after the unit before it, within one word.
    std::vector<bool> m_phraseGlued;
};

// The key every case form of a word shares: each character as CaseBlindKey gives it.
std::string CaseBlindWordKey(const std::string& word);
// Lower-cases (ASCII) and compares with the short list.
bool IsStopWord(const std::string& word);
// The other ASCII case forms of a word starting with an ASCII letter (lower, Capitalised, UPPER);
// false when there are none. The lookup itself matches every case form (CaseBlindLookup.h).
bool GetVariations(const std::string& word, std::vector<std::string>& variations);
// The index of key among count strings in strcmp order, -1 when absent.
int BinarySearch(const char* const* strings, int count, const char* key);
// Accumulation steps over a term map: +1 for an entry of type exact, resp. a stop word.
int OriginalQueryTermCount(int total, const std::pair<const std::string, TermStat>& entry);
int StopWordTermCount(int total, const std::pair<const std::string, TermStat>& entry);

// The process's English stemmer. libstemmer keeps its working state in the handle, so calls
// are serialised.
class VeskU_Stemmer {
  public:
    VeskU_Stemmer();
    ~VeskU_Stemmer();
    VeskU_Stemmer(const VeskU_Stemmer&) = delete;
    VeskU_Stemmer& operator=(const VeskU_Stemmer&) = delete;

    // True only when a stem was made and differs from the word; stem holds any stem made.
    bool _GetWordStem(const std::string& word, std::string& stem);

    static VeskU_Stemmer s_stemmer;
    static char szStemmerAlgorithm[];
    static char szStemmerEncoding[];

  private:
    sb_stemmer* m_stemmer;
    std::mutex m_mutex;
};

// The terms of one query, expanded for one chunk at a time. Stems do not depend on the chunk,
// so they are made once per query.
class QueryTerms {
  public:
    QueryTerms(const std::vector<std::string>& terms, bool phrase);
    // The same query without any chunk's expansion (the term map points into its own records),
    // for a search of another chunk on another thread.
    QueryTerms(const QueryTerms& other);
    QueryTerms& operator=(const QueryTerms&) = delete;

    // Rebuilds the term map and order for the chunk.
    void expand(const DictionaryData& chunk);

    // The term map (by term text) and its records in query order.
    const std::map<std::string, TermStat>& termMap() const { return m_map; }
    const std::vector<TermStat*>& termOrder() const { return m_order; }
    // The effective number of terms, and whether stop words are left out of matching.
    unsigned long effectiveTermCount() const;
    bool dropsStopWords() const;
    bool phrase() const { return m_phrase; }
    // Whether a chunk could give a hit, holds telling whether its dictionary has a word of the
    // case-blind key given (CaseBlindWordKey): a word that matching takes, in any case, or
    // every unit of a phrase.
    bool mayMatch(const std::function<bool(const std::string&)>& holds) const;
    // The places in the chunk's dictionary of the words whose postings an expansion reads:
    // every case form of each word that matching takes (term, stem, a phrase's units).
    // Sorted, each once. With forms, each word looked up goes there with its places, for an
    // expansion of a chunk of the same words to take (DictionaryData::m_caseForms).
    void askedWords(
        const DictionaryData& chunk, std::vector<uint32_t>& asked,
        std::vector<std::pair<std::string, std::vector<uint32_t>>>* forms = nullptr) const;
    // The words askedWords looks up, each once.
    const std::vector<std::string>& lookedUpWords() const { return m_lookedUp; }
    // What effectiveTermCount gives after any expansion: it depends on the query alone.
    unsigned long queryTermCount() const;

  private:
    struct Term {
        std::string text;                // as typed
        std::vector<std::string> units;  // its text units
        std::vector<bool> glued;         // per unit: typed right after the one before
        bool phrase = false;             // matched as the phrase of its units
        bool stemmed = false;
        std::string stem;  // of the lower-cased word
        // Whether the word and its stem are stop words (of a term of one unit), found once.
        bool stopWord = false, stemStopWord = false;
        // The word's, the stem's and each unit's case-blind lookups, made once.
        CaseBlindWord wordForms, stemForms;
        std::vector<CaseBlindWord> unitForms;
    };

    // A word (one unit) or phrase whose matches take part, with each unit's case-blind key:
    // fixed by the query alone, so made once and not for every book a search asks.
    struct Taking {
        std::vector<std::string> units;
        std::vector<std::string> keys;
        std::vector<CaseBlindWord> lookups;  // per unit
        bool phrase = false;
    };

    // Whether stop words are left out, from the query alone (as dropsStopWords after expand).
    bool dropsStopWordsAlone() const;
    // Makes m_taking from the terms.
    void findTaking();
    void expandWords(const DictionaryData& chunk);
    void expandPhrase(const DictionaryData& chunk);
    // The word indexes at which the units stand one after another, ascending.
    static std::vector<uint32_t> phraseStarts(const DictionaryData& chunk,
                                              const std::vector<CaseBlindWord>& units);

    std::vector<std::string> m_given;
    bool m_phrase;
    std::vector<Term> m_terms;  // distinct non-empty terms, in query order
    std::vector<Taking> m_taking;
    std::vector<std::string> m_lookedUp;
    std::map<std::string, TermStat> m_map;
    std::vector<TermStat*> m_order;
};

}  // namespace QzIndexer
