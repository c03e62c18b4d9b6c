#include "QueryTerms.h"

#include <libstemmer.h>
#include <wctype.h>

#include <numeric>

#include "IndexReader.h"
#include "TextModel.h"

namespace QzIndexer {

const char* const g_stopWordsShortList[30] = {
    "the", "of",  "to",   "a",    "in",  "is",   "it",    "that", "was",   "for",
    "on",  "are", "with", "as",   "i",   "an",   "be",    "at",   "this",  "from",
    "or",  "by",  "what", "when", "how", "will", "about", "who",  "where", "and"};

namespace {

bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
char toUpper(char c) {
    return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}
char toLower(char c) {
    return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string upper(std::string word) {
    for (char& c : word) c = toUpper(c);
    return word;
}
std::string lower(std::string word) {
    for (char& c : word) c = toLower(c);
    return word;
}

// The dictionary entry of a word: its count and where its word indexes start.
bool lookUp(const DictionaryData& chunk, const std::string& word, int* count,
            const uint32_t** occurrences) {
    int found = BinarySearch(chunk.m_wordList.data(), static_cast<int>(chunk.m_wordList.size()),
                             word.c_str());
    if (found < 0)
        return false;
    const uint32_t* posting = nullptr;
    if (!chunk.m_postings.empty()) {
        posting = chunk.m_postings[static_cast<size_t>(found)];
    } else {
        // A chunk read for a word query holds the postings of the words it was read for.
        auto asked = std::lower_bound(
            chunk.m_askedPostings.begin(), chunk.m_askedPostings.end(),
            static_cast<uint32_t>(found),
            [](const std::pair<uint32_t, const uint32_t*>& a, uint32_t w) { return a.first < w; });
        if (asked == chunk.m_askedPostings.end() || asked->first != static_cast<uint32_t>(found))
            return false;
        posting = asked->second;
    }
    *count = static_cast<int>(posting[0]);
    *occurrences = posting + 1;
    return true;
}

TermStat derivative(const std::string& text, DerivativeType type, TermStat* parent, bool stop,
                    int count, const uint32_t* occurrences) {
    TermStat stat;
    stat.m_text = text;
    stat.m_derivativeType = type;
    stat.m_parent = parent;
    stat.m_count = count;
    stat.m_occurrences = occurrences;
    stat.m_isStopWord = stop;
    stat.m_termIndex = parent->m_termIndex;
    return stat;
}

std::wstring lowerWide(const std::string& utf8) {
    std::wstring out;
    for (char32_t c : qzkit::fromUtf8(utf8)) out.push_back(static_cast<wchar_t>(towlower(c)));
    return out;
}

}  // namespace

bool IsStopWord(const std::string& word) {
    const std::string folded = lower(word);
    for (const char* stop : g_stopWordsShortList) {
        if (folded == stop)
            return true;
    }
    return false;
}

bool GetVariations(const std::string& word, std::vector<std::string>& variations) {
    variations.clear();
    if (word.empty() || !(isUpper(word[0]) || isLower(word[0])))
        return false;
    std::string capitalised = lower(word);
    capitalised[0] = toUpper(capitalised[0]);
    if (isLower(word[0])) {
        variations = {capitalised, upper(word)};
    } else if (std::none_of(word.begin() + 1, word.end(), isLower)) {
        variations = {capitalised, lower(word)};
    } else {
        variations = {upper(word), lower(word)};
    }
    return true;
}

int BinarySearch(const char* const* strings, int count, const char* key) {
    int low = 0;
    int high = count - 1;
    while (low <= high) {
        int middle = low + (high - low) / 2;
        int order = std::strcmp(strings[middle], key);
        if (order == 0)
            return middle;
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    return -1;
}

int OriginalQueryTermCount(int total, const std::pair<const std::string, TermStat>& entry) {
    return entry.second.m_derivativeType == kDerivativeExact ? total + 1 : total;
}

int StopWordTermCount(int total, const std::pair<const std::string, TermStat>& entry) {
    return entry.second.m_isStopWord ? total + 1 : total;
}

char VeskU_Stemmer::szStemmerAlgorithm[] = "english";
char VeskU_Stemmer::szStemmerEncoding[] = "UTF_8";
VeskU_Stemmer VeskU_Stemmer::s_stemmer;

VeskU_Stemmer::VeskU_Stemmer() : m_stemmer(sb_stemmer_new(szStemmerAlgorithm, szStemmerEncoding)) {}

VeskU_Stemmer::~VeskU_Stemmer() {
    if (m_stemmer)
        sb_stemmer_delete(m_stemmer);
}

bool VeskU_Stemmer::_GetWordStem(const std::string& word, std::string& stem) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stemmer)
        return false;
    const sb_symbol* made = sb_stemmer_stem(
        m_stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (!made)
        return false;
    stem.assign(reinterpret_cast<const char*>(made),
                static_cast<size_t>(sb_stemmer_length(m_stemmer)));
    return stem != word;
}

QueryTerms::QueryTerms(const std::vector<std::string>& terms, bool phrase)
    : m_given(terms), m_phrase(phrase) {
    if (phrase)
        return;
    for (const std::string& text : terms) {
        if (text.empty() || std::any_of(m_terms.begin(), m_terms.end(),
                                        [&text](const Term& term) { return term.text == text; }))
            continue;
        Term term;
        term.text = text;
        GetVariations(text, term.variations);
        term.stemmed = VeskU_Stemmer::s_stemmer._GetWordStem(text, term.stem);
        if (term.stemmed)
            GetVariations(term.stem, term.stemVariations);
        m_terms.push_back(std::move(term));
    }
}

void QueryTerms::expand(const DictionaryData& chunk) {
    m_map.clear();
    m_order.clear();
    if (m_phrase) {
        expandPhrase(chunk);
    } else {
        expandWords(chunk);
    }
}

void QueryTerms::expandWords(const DictionaryData& chunk) {
    for (const Term& term : m_terms) {
        TermStat stat;
        stat.m_text = term.text;
        stat.m_isStopWord = IsStopWord(term.text);
        stat.m_termIndex = static_cast<uint32_t>(m_order.size());
        lookUp(chunk, term.text, &stat.m_count, &stat.m_occurrences);
        TermStat& stored = m_map.emplace(term.text, std::move(stat)).first->second;
        m_order.push_back(&stored);

        int count = 0;
        const uint32_t* occurrences = nullptr;
        for (const std::string& variation : term.variations) {
            if (lookUp(chunk, variation, &count, &occurrences)) {
                stored.m_derivatives.push_back(derivative(variation, kDerivativeExact, &stored,
                                                          stored.m_isStopWord, count, occurrences));
            }
        }
        if (!term.stemmed)
            continue;
        const bool stemStop = IsStopWord(term.stem);
        if (lookUp(chunk, term.stem, &count, &occurrences)) {
            stored.m_derivatives.push_back(
                derivative(term.stem, kDerivativeStem, &stored, stemStop, count, occurrences));
        }
        for (const std::string& variation : term.stemVariations) {
            if (lookUp(chunk, variation, &count, &occurrences)) {
                stored.m_derivatives.push_back(
                    derivative(variation, kDerivativeStem, &stored, stemStop, count, occurrences));
            }
        }
    }
}

void QueryTerms::expandPhrase(const DictionaryData& chunk) {
    if (m_given.empty())
        return;
    std::vector<std::wstring> later;
    for (size_t j = 1; j < m_given.size(); ++j) later.push_back(lowerWide(m_given[j]));
    std::vector<std::string> candidates;
    GetVariations(m_given[0], candidates);
    candidates.push_back(m_given[0]);

    const uint32_t occurrenceCount = chunk.occurrenceCount();
    // The word at k equals the lower-cased term, ignoring case.
    auto sameWord = [&chunk](uint32_t k, const std::wstring& term) {
        const uint32_t word = chunk.m_occurrenceWords[k];
        const uint32_t start = chunk.m_wideStarts[word];
        const uint32_t length = chunk.m_wideStarts[word + 1] - start;
        if (length != term.size())
            return false;
        const wchar_t* text = chunk.m_wideText.data() + start;
        for (uint32_t i = 0; i < length; ++i) {
            if (static_cast<wchar_t>(towlower(static_cast<wint_t>(text[i]))) != term[i])
                return false;
        }
        return true;
    };
    // A chunk read for its postings alone has no word per occurrence: there the words that
    // equal each later term ignoring case give the occurrences it may stand at.
    const bool sparse = chunk.m_occurrenceWords.empty();
    std::vector<std::vector<uint32_t>> at(later.size());
    if (sparse) {
        for (const auto& asked : chunk.m_askedPostings) {
            const std::wstring folded = lowerWide(chunk.m_wordList[asked.first]);
            for (size_t j = 0; j < later.size(); ++j) {
                if (folded == later[j])
                    at[j].insert(at[j].end(), asked.second + 1, asked.second + 1 + *asked.second);
            }
        }
        for (std::vector<uint32_t>& occurrences : at)
            std::sort(occurrences.begin(), occurrences.end());
    }
    auto standsAt = [&](uint32_t k, size_t j) {
        return sparse ? std::binary_search(at[j - 1].begin(), at[j - 1].end(), k)
                      : sameWord(k, later[j - 1]);
    };
    TermStat phrase;
    phrase.m_text = m_given[0];
    phrase.m_isPhrase = true;
    for (const std::string& candidate : candidates) {
        int count = 0;
        const uint32_t* occurrences = nullptr;
        if (!lookUp(chunk, candidate, &count, &occurrences))
            continue;
        for (int i = 0; i < count; ++i) {
            const uint32_t s = occurrences[i];
            bool whole = true;
            for (size_t j = 1; j < m_given.size() && whole; ++j) {
                whole = s + j < occurrenceCount && standsAt(static_cast<uint32_t>(s + j), j);
            }
            if (whole)
                phrase.m_phraseStarts.push_back(s);
        }
    }
    TermStat& stored = m_map[m_given[0]];
    stored = std::move(phrase);
    m_order.push_back(&stored);
}

unsigned long QueryTerms::effectiveTermCount() const {
    if (m_phrase)
        return m_given.size();
    const int total = std::accumulate(m_map.begin(), m_map.end(), 0, OriginalQueryTermCount);
    const int stops = std::accumulate(m_map.begin(), m_map.end(), 0, StopWordTermCount);
    return static_cast<unsigned long>(total != stops ? total - stops : total);
}

bool QueryTerms::dropsStopWords() const {
    if (m_phrase)
        return false;
    const int total = std::accumulate(m_map.begin(), m_map.end(), 0, OriginalQueryTermCount);
    const int stops = std::accumulate(m_map.begin(), m_map.end(), 0, StopWordTermCount);
    return total != stops;
}

namespace {

// Distinct non-empty terms and the stop words among them.
template <class Terms>
std::pair<size_t, size_t> countTerms(const Terms& terms) {
    size_t stops = 0;
    for (const auto& term : terms) stops += IsStopWord(term.text);
    return {terms.size(), stops};
}

}  // namespace

unsigned long QueryTerms::queryTermCount() const {
    if (m_phrase)
        return m_given.size();
    const auto counts = countTerms(m_terms);
    return static_cast<unsigned long>(counts.first != counts.second ? counts.first - counts.second
                                                                    : counts.first);
}

bool QueryTerms::mayMatch(const std::function<bool(const std::string&)>& holds) const {
    const std::vector<std::string> words = matchingWords();
    return std::any_of(words.begin(), words.end(), holds);
}

void QueryTerms::askedWords(const DictionaryData& chunk, std::vector<uint32_t>& asked) const {
    asked.clear();
    const int count = static_cast<int>(chunk.m_wordList.size());
    for (const std::string& word : matchingWords()) {
        const int found = BinarySearch(chunk.m_wordList.data(), count, word.c_str());
        if (found >= 0)
            asked.push_back(static_cast<uint32_t>(found));
    }
    // A phrase's later words match in any case: every dictionary word equal to one of them.
    if (m_phrase && m_given.size() > 1 && !asked.empty()) {
        std::vector<std::wstring> later;
        for (size_t j = 1; j < m_given.size(); ++j) later.push_back(lowerWide(m_given[j]));
        for (int w = 0; w < count; ++w) {
            const std::wstring folded = lowerWide(chunk.m_wordList[w]);
            if (std::find(later.begin(), later.end(), folded) != later.end())
                asked.push_back(static_cast<uint32_t>(w));
        }
    }
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
}

std::vector<std::string> QueryTerms::matchingWords() const {
    std::vector<std::string> words;
    auto add = [&words](const std::string& word, const std::vector<std::string>& forms) {
        words.push_back(word);
        words.insert(words.end(), forms.begin(), forms.end());
    };
    if (m_phrase) {
        if (!m_given.empty()) {
            std::vector<std::string> forms;
            GetVariations(m_given[0], forms);
            add(m_given[0], forms);
        }
    } else {
        const auto counts = countTerms(m_terms);
        const bool drop = counts.first != counts.second;
        for (const Term& term : m_terms) {
            if (!(drop && IsStopWord(term.text)))
                add(term.text, term.variations);
            if (term.stemmed && !(drop && IsStopWord(term.stem)))
                add(term.stem, term.stemVariations);
        }
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

}  // namespace QzIndexer
