/*
 * Turns the words or phrase of a search into the dictionary entries and phrase places that match
 * it in one chunk of an index. Work that doesn't depend on a chunk is done once in the
 * constructor: terms are split into units, stemmed, checked for stop words and reduced to a list
 * of takings. mayMatch and askedWords use that list to judge a chunk and name the words whose
 * postings are wanted. expand then rebuilds m_map and m_order for a given chunk, so results hold
 * for the last chunk expanded and point into its postings. effectiveTermCount and dropsStopWords
 * read m_map and need expand first in word mode, while queryTermCount and dropsStopWordsAlone do
 * not.
 */
#include "QueryTerms.h"

#include <libstemmer.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "CaseBlindLookup.h"
#include "IndexReader.h"
#include "StringUtils.h"
#include "TextModel.h"

namespace QzIndexer {

// Entries must be in lower case, because IsStopWord folds the word before comparing. The size must
// match the list: a shorter list would leave null entries, which that comparison can't take.
const char* const g_stopWordsShortList[30] = {
    "the", "of",  "to",   "a",    "in",  "is",   "it",    "that", "was",   "for",
    "on",  "are", "with", "as",   "i",   "an",   "be",    "at",   "this",  "from",
    "or",  "by",  "what", "when", "how", "will", "about", "who",  "where", "and"};

namespace {

// These helpers know ASCII letters alone. Bytes of multi-byte UTF-8 characters fall outside both
// ranges and pass through unchanged, whatever the locale.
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

// A dictionary word's count, its word indexes after it. A chunk read for a query's postings
// alone holds those of the words the query asked for (null for any other).
const uint32_t* postingAt(const DictionaryData& chunk, uint32_t index) {
    if (!chunk.m_postings.empty())
        return chunk.m_postings[index];
    // The search needs m_askedPostings in ascending order of word index.
    auto asked = std::lower_bound(
        chunk.m_askedPostings.begin(), chunk.m_askedPostings.end(), index,
        [](const std::pair<uint32_t, const uint32_t*>& a, uint32_t w) { return a.first < w; });
    return asked != chunk.m_askedPostings.end() && asked->first == index ? asked->second : nullptr;
}

// The dictionary entry of a word: its count and where its word indexes start.
bool lookUp(const DictionaryData& chunk, const std::string& word, int* count,
            const uint32_t** occurrences) {
    int found = BinarySearch(chunk.wordList().data(), static_cast<int>(chunk.wordList().size()),
                             word.c_str());
    if (found < 0)
        return false;
    const uint32_t* posting = postingAt(chunk, static_cast<uint32_t>(found));
    // A word that is in the dictionary but whose posting was not read is reported like an absent
    // one, with count and occurrences left untouched.
    if (!posting)
        return false;
    *count = static_cast<int>(posting[0]);
    *occurrences = posting + 1;
    return true;
}

// The parent must already be at its final address, as the derivative keeps a pointer to it. It
// also takes over the parent's term index, so it counts towards the same query term.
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

}  // namespace

bool IsStopWord(const std::string& word) {
    const std::string folded = lower(word);
    for (const char* stop : g_stopWordsShortList) {
        if (folded == stop)
            return true;
    }
    return false;
}

// Gives the two other usual case forms of a word: "apple" gives "Apple" and "APPLE", "APPLE" gives
// "Apple" and "apple", "ApPle" gives "APPLE" and "apple". A word that is empty or doesn't start
// with an ASCII letter gives none and returns false, with the list cleared.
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

// The strings must ascend in strcmp's byte order, where capitals come before small letters. A
// count of zero makes high -1, so the loop is skipped and -1 is returned.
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

// Folded over m_map by std::accumulate. Derivatives sit inside their parent's entry and are not
// visited. The expand methods don't set the type on map entries, so the result rests on TermStat's
// default.
int OriginalQueryTermCount(int total, const std::pair<const std::string, TermStat>& entry) {
    return entry.second.m_derivativeType == kDerivativeExact ? total + 1 : total;
}

int StopWordTermCount(int total, const std::pair<const std::string, TermStat>& entry) {
    return entry.second.m_isStopWord ? total + 1 : total;
}

char VeskU_Stemmer::szStemmerAlgorithm[] = "english";
char VeskU_Stemmer::szStemmerEncoding[] = "UTF_8";
VeskU_Stemmer VeskU_Stemmer::s_stemmer;

// sb_stemmer_new returns null for an algorithm or encoding it doesn't know; _GetWordStem then
// reports no stem and words are searched unstemmed.
VeskU_Stemmer::VeskU_Stemmer() : m_stemmer(sb_stemmer_new(szStemmerAlgorithm, szStemmerEncoding)) {}

VeskU_Stemmer::~VeskU_Stemmer() {
    if (m_stemmer)
        sb_stemmer_delete(m_stemmer);
}

bool VeskU_Stemmer::_GetWordStem(const std::string& word, std::string& stem) {
    // One stemmer is shared by all queries and owns the buffer it returns, which the next call
    // overwrites. The lock therefore has to last until the stem has been copied out below.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stemmer)
        return false;
    const sb_symbol* made = sb_stemmer_stem(
        m_stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (!made)
        return false;
    stem.assign(reinterpret_cast<const char*>(made),
                static_cast<size_t>(sb_stemmer_length(m_stemmer)));
    // The stem is filled in even when it equals the word: "running" gives "run" and true, "run"
    // gives "run" and false.
    return stem != word;
}

namespace {

// The text units of a typed text, and for each whether it was typed right after the one before
// (within one word, not after white space).
void addUnits(const std::string& text, std::vector<std::string>& units, std::vector<bool>& glued) {
    // Appends, so several texts can be gathered in one pair of lists, which stay equal in length.
    // A word of two units followed by a word of one gives glued values false, true, false.
    std::vector<std::string> words;
    QZUtil::Tokenize(text, words, " \t\n\v\f\r");
    for (const std::string& word : words) {
        bool first = true;
        for (const std::u32string& unit : qzkit::splitUnits(word)) {
            units.push_back(qzkit::toUtf8(unit));
            glued.push_back(!first);
            first = false;
        }
    }
}

// The dictionary words equal to the word in any letter case, ascending: as the chunk's reader
// found them for its postings, else looked up now.
std::vector<uint32_t> caseBlind(const DictionaryData& chunk, const CaseBlindWord& word) {
    // Entries are matched by the exact spelling they were looked up with, as askedWords records it
    // in its forms.
    for (const auto& looked : chunk.m_caseForms) {
        if (looked.first == word.text())
            return looked.second;
    }
    std::vector<uint32_t> found;
    word.find(chunk.wordList().data(), chunk.wordList().size(), found);
    return found;
}

}  // namespace

QueryTerms::QueryTerms(const std::vector<std::string>& terms, bool phrase)
    : m_given(terms), m_phrase(phrase) {
    // A phrase query joins the units of all given strings into one term, though its text is the
    // first string alone. The term is added even when nothing was given, so m_terms[0] exists for
    // expandPhrase.
    if (phrase) {
        Term whole;
        for (const std::string& text : terms) addUnits(text, whole.units, whole.glued);
        whole.phrase = true;
        for (const std::string& unit : whole.units) whole.unitForms.emplace_back(unit);
        if (!terms.empty())
            whole.text = terms[0];
        m_terms.push_back(std::move(whole));
        findTaking();
        return;
    }
    for (const std::string& text : terms) {
        // Repeats are dropped by exact spelling, so "Cat" and "cat" remain two terms. A repeat
        // would otherwise find its map entry taken in expandWords and put the same entry into
        // m_order twice.
        if (text.empty() || std::any_of(m_terms.begin(), m_terms.end(),
                                        [&text](const Term& term) { return term.text == text; }))
            continue;
        Term term;
        term.text = text;
        addUnits(text, term.units, term.glued);
        if (term.units.empty())
            continue;  // white space only
        // A single typed term that splits into several units is searched as a phrase even in a
        // word query, and gets neither a stem nor a stop word mark.
        term.phrase = term.units.size() > 1;
        for (const std::string& unit : term.units) term.unitForms.emplace_back(unit);
        term.wordForms = CaseBlindWord(term.units[0]);
        if (!term.phrase) {
            // Stemmed in lower case, as the stemmer's rules are written, so that every case of a
            // typed word has the same stem.
            const std::string lowered = LowerCaseWord(term.units[0]);
            term.stemmed =
                VeskU_Stemmer::s_stemmer._GetWordStem(lowered, term.stem) && term.stem != lowered;
            if (term.stemmed)
                term.stemForms = CaseBlindWord(term.stem);
            term.stopWord = IsStopWord(term.units[0]);
            term.stemStopWord = IsStopWord(term.stem);
        }
        m_terms.push_back(std::move(term));
    }
    findTaking();
}

// m_map and m_order are left out on purpose: m_order and the derivatives' parent pointers would
// still point into the other object's map. A copy must be expanded before its results are read.
QueryTerms::QueryTerms(const QueryTerms& other)
    : m_given(other.m_given),
      m_phrase(other.m_phrase),
      m_terms(other.m_terms),
      m_taking(other.m_taking),
      m_lookedUp(other.m_lookedUp) {}

// Entries from an earlier chunk are discarded, so pointers to them end here. The new ones point
// into the chunk's postings, which must outlive their use.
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
        stat.m_termIndex = static_cast<uint32_t>(m_order.size());
        if (term.phrase) {
            stat.m_isPhrase = true;
            stat.m_phraseLength = static_cast<uint32_t>(term.units.size());
            stat.m_phraseGlued = term.glued;
            stat.m_phraseStarts = phraseStarts(chunk, term.unitForms);
            // m_order and the derivatives keep the address of the map's element, so the entry is
            // stored first and its local copy is not used afterwards.
            TermStat& stored = m_map.emplace(term.text, std::move(stat)).first->second;
            m_order.push_back(&stored);
            continue;
        }
        const std::string& word = term.units[0];
        stat.m_isStopWord = term.stopWord;
        // Looks up the unit rather than the term's text, which may carry white space. When the
        // word isn't found the term stays in the results with default counts, since other case
        // forms or the stem may still match.
        lookUp(chunk, word, &stat.m_count, &stat.m_occurrences);
        TermStat& stored = m_map.emplace(term.text, std::move(stat)).first->second;
        m_order.push_back(&stored);

        // Every other case form the dictionary holds, then the stem in every case.
        std::vector<uint32_t> taken;
        // The list of taken indexes is shared by both calls, so a dictionary word becomes a
        // derivative at most once. For a typed "Running", a dictionary with "Running", "running"
        // and "run" gives the term itself, an exact derivative and a stem derivative.
        auto addForms = [&](const CaseBlindWord& of, DerivativeType type, bool stop) {
            for (uint32_t index : caseBlind(chunk, of)) {
                const char* text = chunk.wordList()[index];
                if (std::find(taken.begin(), taken.end(), index) != taken.end() ||
                    (type == kDerivativeExact && word == text))
                    continue;
                const uint32_t* posting = postingAt(chunk, index);
                if (!posting)
                    continue;  // a dropped stop word's, not read
                taken.push_back(index);
                stored.m_derivatives.push_back(derivative(
                    text, type, &stored, stop, static_cast<int>(posting[0]), posting + 1));
            }
        };
        addForms(term.wordForms, kDerivativeExact, stored.m_isStopWord);
        if (term.stemmed)
            addForms(term.stemForms, kDerivativeStem, term.stemStopWord);
    }
}

// Returns, in ascending order, the occurrence indexes at which the units stand one after another.
// Words are compared case-blind; whether units were typed glued together is not checked here.
std::vector<uint32_t> QueryTerms::phraseStarts(const DictionaryData& chunk,
                                               const std::vector<CaseBlindWord>& units) {
    std::vector<uint32_t> starts;
    const size_t n = units.size();
    const uint64_t occurrenceCount = chunk.occurrenceCount();
    if (n == 0 || n > occurrenceCount)
        return starts;
    // Per unit the dictionary words it matches; the unit with the fewest occurrences leads, the
    // others are checked at their places.
    std::vector<std::vector<uint32_t>> matching(n);
    size_t lead = 0;
    uint64_t fewest = UINT64_MAX;
    // A chunk read for its postings alone has no word per occurrence: there each unit's
    // occurrences, from its words' postings, say whether it stands at a place.
    const bool sparse = chunk.m_occurrenceWords.empty();
    std::vector<std::vector<uint32_t>> places(sparse ? n : 0);
    for (size_t j = 0; j < n; ++j) {
        matching[j] = caseBlind(chunk, units[j]);
        uint64_t occurrences = 0;
        for (uint32_t index : matching[j]) {
            const uint32_t* posting = postingAt(chunk, index);
            if (!posting)
                continue;
            occurrences += posting[0];
            if (sparse)
                places[j].insert(places[j].end(), posting + 1, posting + 1 + posting[0]);
        }
        // One unit without occurrences rules out the whole phrase, so the remaining units need no
        // lookup.
        if (occurrences == 0)
            return starts;
        // Places of several case forms were appended word by word, so the joined list must be
        // sorted for the binary search below.
        if (sparse)
            std::sort(places[j].begin(), places[j].end());
        if (occurrences < fewest) {
            fewest = occurrences;
            lead = j;
        }
    }
    for (uint32_t index : matching[lead]) {
        const uint32_t* posting = postingAt(chunk, index);
        for (uint32_t i = 0; posting && i < posting[0]; ++i) {
            const uint64_t at = posting[1 + i];
            // With three units, the second leading (lead 1) and a hit at 10, the phrase would
            // start at 9 and end at 11. In a chunk of 11 occurrences 9 + 3 exceeds 11, so it is
            // skipped. This check also keeps the subtraction from wrapping and k within the chunk.
            if (at < lead || at - lead + n > occurrenceCount)
                continue;
            const uint64_t s = at - lead;
            bool whole = true;
            for (size_t j = 0; j < n && whole; ++j) {
                const uint32_t k = static_cast<uint32_t>(s + j);
                whole = j == lead ||
                        (sparse ? std::binary_search(places[j].begin(), places[j].end(), k)
                                : std::binary_search(matching[j].begin(), matching[j].end(),
                                                     chunk.m_occurrenceWords[k]));
            }
            if (whole)
                starts.push_back(static_cast<uint32_t>(s));
        }
    }
    // The leading unit's case forms were walked one after the other, so their starts can be out of
    // order.
    std::sort(starts.begin(), starts.end());
    return starts;
}

void QueryTerms::expandPhrase(const DictionaryData& chunk) {
    if (m_given.empty())
        return;
    TermStat phrase;
    phrase.m_text = m_given[0];
    phrase.m_isPhrase = true;
    phrase.m_phraseLength = static_cast<uint32_t>(m_terms[0].units.size());
    phrase.m_phraseGlued = m_terms[0].glued;
    phrase.m_phraseStarts = phraseStarts(chunk, m_terms[0].unitForms);
    // Filed under the first given string alone. Its matches are in m_phraseStarts; m_count is not
    // set.
    TermStat& stored = m_map[m_given[0]];
    stored = std::move(phrase);
    m_order.push_back(&stored);
}

// Stop words don't count unless nothing else was typed: "the cat" gives 2 - 1 = 1, while "to be"
// gives 2. A phrase query returns the number of strings given, not of units.
unsigned long QueryTerms::effectiveTermCount() const {
    if (m_phrase)
        return m_given.size();
    const int total = std::accumulate(m_map.begin(), m_map.end(), 0, OriginalQueryTermCount);
    const int stops = std::accumulate(m_map.begin(), m_map.end(), 0, StopWordTermCount);
    return static_cast<unsigned long>(total != stops ? total - stops : total);
}

// Also true when the query has no stop word at all; it is false when every term is one, or when
// there are no terms.
bool QueryTerms::dropsStopWords() const {
    if (m_phrase)
        return false;
    const int total = std::accumulate(m_map.begin(), m_map.end(), 0, OriginalQueryTermCount);
    const int stops = std::accumulate(m_map.begin(), m_map.end(), 0, StopWordTermCount);
    return total != stops;
}

std::string CaseBlindWordKey(const std::string& word) {
    return CaseBlindWordKey(word.data(), word.size());
}

// Counts as effectiveTermCount does, but from m_terms, so it can be called before expand. A term
// that became a phrase never counts as a stop word.
unsigned long QueryTerms::queryTermCount() const {
    if (m_phrase)
        return m_given.size();
    size_t stops = 0;
    for (const Term& term : m_terms) stops += !term.phrase && term.stopWord;
    const size_t total = m_terms.size();
    return static_cast<unsigned long>(total != stops ? total - stops : total);
}

bool QueryTerms::dropsStopWordsAlone() const {
    if (m_phrase)
        return false;
    size_t stops = 0;
    for (const Term& term : m_terms) stops += !term.phrase && term.stopWord;
    return stops != m_terms.size();
}

// Must run once m_terms is complete, because whether stop words are dropped depends on all the
// terms. For "the cats" it takes "cats" and its stem "cat"; for "the" alone it takes "the".
// Phrases keep their stop words, as each unit must stand in its place.
void QueryTerms::findTaking() {
    const bool drop = dropsStopWordsAlone();
    auto take = [this](std::vector<std::string> units, bool phrase) {
        Taking taking;
        for (const std::string& unit : units) {
            taking.keys.push_back(CaseBlindWordKey(unit));
            taking.lookups.emplace_back(unit);
            if (std::find(m_lookedUp.begin(), m_lookedUp.end(), unit) == m_lookedUp.end())
                m_lookedUp.push_back(unit);
        }
        // Moved only after the loop above has read the units.
        taking.units = std::move(units);
        taking.phrase = phrase;
        m_taking.push_back(std::move(taking));
    };
    for (const Term& term : m_terms) {
        if (term.phrase) {
            take(term.units, true);
            continue;
        }
        // The word and its stem are judged separately, so one can be dropped while the other is
        // still taken.
        if (!(drop && term.stopWord))
            take({term.units[0]}, false);
        if (term.stemmed && !(drop && term.stemStopWord))
            take({term.stem}, false);
    }
}

// A quick test from word keys, which holds receives as made by CaseBlindWordKey. For a phrase it
// shows that the units are present, not that they are adjacent; phraseStarts settles that.
bool QueryTerms::mayMatch(const std::function<bool(const std::string&)>& holds) const {
    // A word in any case form; a phrase only with every unit.
    return std::any_of(m_taking.begin(), m_taking.end(), [&holds](const Taking& taking) {
        // all_of is true for an empty list, so a phrase without units has to be ruled out first.
        return !taking.keys.empty() && std::all_of(taking.keys.begin(), taking.keys.end(), holds);
    });
}

// Collects the dictionary indexes of the words whose postings the query needs. The forms list, if
// given, is not cleared and its entries are reused, so it must belong to this chunk's dictionary.
void QueryTerms::askedWords(
    const DictionaryData& chunk, std::vector<uint32_t>& asked,
    std::vector<std::pair<std::string, std::vector<uint32_t>>>* forms) const {
    asked.clear();
    const std::vector<const char*>& words = chunk.wordList();
    for (const Taking& taking : m_taking) {
        for (const CaseBlindWord& unit : taking.lookups) {
            if (!forms) {
                unit.find(words.data(), words.size(), asked);
                continue;
            }
            auto same = std::find_if(forms->begin(), forms->end(), [&unit](const auto& looked) {
                return looked.first == unit.text();
            });
            if (same == forms->end()) {
                // The entry is added before the search, so a spelling with no match is remembered
                // with an empty list too.
                forms->emplace_back(unit.text(), std::vector<uint32_t>());
                unit.find(words.data(), words.size(), forms->back().second);
                // Adding an entry may have moved the list's storage, so the iterator is taken
                // afresh.
                same = forms->end() - 1;
            }
            asked.insert(asked.end(), same->second.begin(), same->second.end());
        }
    }
    // Units that differ only in case find the same words, so repeats are removed, which
    // std::unique can do only on sorted indexes.
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
}

}  // namespace QzIndexer
