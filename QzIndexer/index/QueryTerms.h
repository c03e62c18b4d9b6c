// Query terms: the dictionary words that count as a match of each term of a query in one loaded
// chunk (the term, its other letter-case forms, its English stem and the stem's case forms),
// stop words, and in phrase mode the word indexes at which the whole phrase starts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
    std::vector<uint32_t> m_phraseStarts;  // the phrase record's starts
};

// Lower-cases (ASCII) and compares with the short list.
bool IsStopWord(const std::string& word);
// The other case forms of a word starting with an ASCII letter; false when there are none.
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

    // Rebuilds the term map and order for the chunk.
    void expand(const DictionaryData& chunk);

    // The term map (by term text) and its records in query order.
    const std::map<std::string, TermStat>& termMap() const { return m_map; }
    const std::vector<TermStat*>& termOrder() const { return m_order; }
    // The effective number of terms, and whether stop words are left out of matching.
    unsigned long effectiveTermCount() const;
    bool dropsStopWords() const;
    bool phrase() const { return m_phrase; }
    // Whether a chunk could give a hit, holds telling whether its dictionary has a word: one
    // word that matching takes must be there (a phrase's first word in one of its forms).
    bool mayMatch(const std::function<bool(const std::string&)>& holds) const;
    // Those words, sorted, each once: in word mode every word whose matches take part.
    std::vector<std::string> matchingWords() const;
    // The places in the chunk's dictionary of the words whose postings an expansion reads:
    // the matching words, and in a phrase every word equal to a later term ignoring case.
    // Sorted, each once; none when the phrase's first word is missing.
    void askedWords(const DictionaryData& chunk, std::vector<uint32_t>& asked) const;
    // What effectiveTermCount gives after any expansion: it depends on the query alone.
    unsigned long queryTermCount() const;

  private:
    struct Term {
        std::string text;
        std::vector<std::string> variations;
        bool stemmed = false;
        std::string stem;
        std::vector<std::string> stemVariations;
    };

    void expandWords(const DictionaryData& chunk);
    void expandPhrase(const DictionaryData& chunk);

    std::vector<std::string> m_given;
    bool m_phrase;
    std::vector<Term> m_terms;  // distinct non-empty terms, in query order
    std::map<std::string, TermStat> m_map;
    std::vector<TermStat*> m_order;
};

}  // namespace QzIndexer
