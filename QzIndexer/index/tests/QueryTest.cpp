// Query terms and the query over index files written from scripted pages: case forms, stop
// words, stems, thinning, windows, excerpts, phrases, names and aborts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <tuple>

#include "CaseBlindLookup.h"
#include "IndexReader.h"
#include "QueryTerms.h"
#include "RmsdkDocument.h"
#include "TestSupport.h"
#include "TextModel.h"
#include "TextPagesSource.h"

using namespace QzIndexer;

namespace {

// count filler words of letters only (one unit each): stem + "a", "b", ... "z", "ba", ...
std::string words(int count, const std::string& stem = "w") {
    std::string text;
    for (int i = 0; i < count; ++i) {
        std::string letters;
        for (int n = i; letters.empty() || n > 0; n /= 26)
            letters.insert(letters.begin(), static_cast<char>('a' + n % 26));
        text += stem + letters + " ";
    }
    return text;
}

class Query : public ::testing::Test {
  protected:
    void SetUp() override { dir = qztest::MakeTempDir("query"); }

    // An index of the pages (page i at index i), with optional page names and chapters
    // (title, page) starting their pages.
    std::string index(const std::vector<std::string>& texts,
                      const std::vector<std::string>& pageNames = {},
                      const std::vector<std::pair<std::string, uint32_t>>& chapters = {}) {
        std::vector<TextPage> pages;
        for (size_t i = 0; i < texts.size(); ++i)
            pages.push_back(TextPage{static_cast<uint32_t>(i), texts[i]});
        auto* source = new TextPagesSource(std::move(pages), static_cast<uint32_t>(texts.size()));
        if (!pageNames.empty())
            source->setPageNames(pageNames);
        for (const auto& chapter : chapters)
            source->addChapter(chapter.first, source->positionOf(chapter.second, 0));
        RmsdkDocument writer;
        writer.setSourceOpener(
            [source](const std::string&) { return std::unique_ptr<IndexSource>(source); });
        std::string path = dir + "/" + IndexFileName("b" + std::to_string(++made));
        EXPECT_TRUE(writer.createIndex(path, "b"));
        return path;
    }

    std::vector<Result> search(const std::string& path, const std::vector<std::string>& terms,
                               bool phrase = false, unsigned long* termCount = nullptr,
                               QzIndexSearch* owner = nullptr) {
        DocumentSearch document("9781", path, owner);
        std::vector<Result> results;
        unsigned long count = 99;
        answered = document.Query(terms, phrase, results, count);
        if (termCount)
            *termCount = count;
        return results;
    }

    // The highlighted words of a Result as the excerpt shows them.
    static std::vector<std::wstring> highlighted(const Result& result) {
        std::vector<std::wstring> out;
        for (const HighlightStartStopPair& pair : result.highlights())
            out.push_back(result.excerpt().substr(pair.start, pair.end - pair.start));
        return out;
    }

    std::string dir;
    int made = 0;
    bool answered = false;
};

TEST(QueryTerms, CaseForms) {
    struct Case {
        const char* word;
        std::vector<std::string> forms;
    } cases[] = {
        {"nasa", {"Nasa", "NASA"}},
        {"NASA", {"Nasa", "nasa"}},
        {"Nasa", {"NASA", "nasa"}},
        {"nASA", {"Nasa", "NASA"}},
        {"a", {"A", "A"}},
        {"1st", {}},
        {"\xC3\xA9lan", {}},
        {"", {}},
        {"x-Ray", {"X-ray", "X-RAY"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> forms{"stale"};
        EXPECT_EQ(!c.forms.empty(), GetVariations(c.word, forms)) << c.word;
        EXPECT_EQ(c.forms, forms) << c.word;
    }
}

// The narrowing lookup finds exactly what a scan comparing every word's letters case-blind
// finds, in list order, over a list dense in case forms; bytes that are no UTF-8 match only
// themselves.
TEST(QueryTerms, CaseBlindLookupAgreesWithAScan) {
    const std::vector<std::string> alphabet = {"a",      "A",      "\u00E9", "\u00C9", "\u00DF",
                                               "\u1E9E", "\u03C3", "\u03C2", "\u03A3", "x",
                                               ".",      "1",      "\u00FF", "\u0178", "\xFF"};
    std::vector<std::string> list;
    std::function<void(const std::string&, int)> grow = [&](const std::string& prefix, int left) {
        if (!prefix.empty())
            list.push_back(prefix);
        if (left == 0)
            return;
        for (const std::string& letter : alphabet) grow(prefix + letter, left - 1);
    };
    grow("", 3);
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    });
    std::vector<const char*> words;
    for (const std::string& word : list) words.push_back(word.c_str());
    auto folded = [](const std::string& word) {
        std::u32string out;
        const auto* bytes = reinterpret_cast<const unsigned char*>(word.data());
        for (size_t i = 0; i < word.size();) {
            char32_t c = 0;
            size_t length = qzkit::decodeUtf8At(bytes, word.size(), i, c);
            if (length == 0) {
                out.push_back(0x110000 + bytes[i]);  // a stray byte stands for itself
                ++i;
                continue;
            }
            out.push_back(CaseBlindKey(c));
            i += length;
        }
        return out;
    };
    std::vector<std::u32string> keys;
    for (const std::string& word : list) keys.push_back(folded(word));
    size_t matchedSome = 0;
    for (size_t q = 0; q < list.size(); ++q) {
        const std::string& query = list[q];
        std::vector<uint32_t> expected;
        for (size_t i = 0; i < list.size(); ++i) {
            if (keys[i] == keys[q])
                expected.push_back(static_cast<uint32_t>(i));
        }
        std::vector<uint32_t> found{7};
        FindCaseBlind(words.data(), words.size(), query, found);
        found.erase(found.begin());
        ASSERT_EQ(expected, found) << query;
        matchedSome += found.size() > 1;
    }
    EXPECT_GT(matchedSome, list.size() / 2);
    // Greek final sigma and sigma, ß and ẞ are one letter; ÿ's capital is no unit letter.
    EXPECT_EQ(CaseBlindKey(U'\u03C3'), CaseBlindKey(U'\u03C2'));
    EXPECT_EQ(CaseBlindKey(U'\u00DF'), CaseBlindKey(U'\u1E9E'));
    EXPECT_NE(CaseBlindKey(U'\u00FF'), CaseBlindKey(U'\u0178'));
    std::vector<uint32_t> none;
    FindCaseBlind(words.data(), words.size(), "", none);
    FindCaseBlind(words.data(), 0, "a", none);
    FindCaseBlind(words.data(), words.size(), std::string("a\0", 2), none);
    EXPECT_TRUE(none.empty());
}

// A word's key is each character's key in turn, a byte that is no UTF-8 standing as U+FFFD:
// every code point alone, and words mixing letters, other characters and broken sequences.
TEST(QueryTerms, CaseBlindWordKeyIsEachCharactersKey) {
    auto reference = [](const std::string& word) {
        std::string key;
        for (char32_t c : qzkit::fromUtf8(word)) qzkit::appendUtf8(key, CaseBlindKey(c));
        return key;
    };
    for (char32_t c = 0; c <= 0x10FFFF; c += c < 0x3000 ? 1 : 97) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        std::string word;
        qzkit::appendUtf8(word, c);
        ASSERT_EQ(reference(word), CaseBlindWordKey(word)) << static_cast<uint32_t>(c);
    }
    const std::vector<std::string> words = {"",
                                            "Apple",
                                            "\xC3\x89T\xC3\xA9",         // ÉTé
                                            "\xCE\xA3\xCF\x83\xCF\x82",  // Σσς
                                            "\xE1\xBA\x9E\xC3\x9F",      // ẞß
                                            "a\xFF"
                                            "b",                     // a stray byte
                                            "z\xC3",                 // cut short
                                            "\xE0\x80\x80x",         // overlong
                                            "\xED\xA0\x80y",         // a surrogate
                                            "\xF4\x90\x80\x80",      // past U+10FFFF
                                            "\x80\x80Q",             // stray continuations
                                            std::string("a\0B", 3),  // a NUL inside
                                            "[\\]^_`{|}~ 09",
                                            "\xE4\xB8\xAD\xF0\x9F\x98\x80\xD0\x94\xD0\xB4"};
    for (const std::string& word : words)
        EXPECT_EQ(reference(word), CaseBlindWordKey(word)) << word;
}

TEST(QueryTerms, StopWordsAndSearch) {
    EXPECT_TRUE(IsStopWord("The"));
    EXPECT_TRUE(IsStopWord("AND"));
    EXPECT_FALSE(IsStopWord("cat"));
    EXPECT_FALSE(IsStopWord("them"));
    const char* sorted[] = {"!", "Apple", "apple", "b", "z\xC3\xA9"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(i, BinarySearch(sorted, 5, sorted[i]));
    EXPECT_EQ(-1, BinarySearch(sorted, 5, "APPLE"));
    EXPECT_EQ(-1, BinarySearch(sorted, 0, "b"));
    std::string stem;
    EXPECT_TRUE(VeskU_Stemmer::s_stemmer._GetWordStem("Running", stem));
    EXPECT_EQ("Run", stem);
    EXPECT_FALSE(VeskU_Stemmer::s_stemmer._GetWordStem("cat", stem));
    EXPECT_EQ("cat", stem);
}

// A typed word finds the dictionary's words equal to it in any letter case, beyond ASCII too;
// other words, and other letters (accents, ß against SS), stay apart.
TEST_F(Query, EveryLetterCaseMatches) {
    struct Case {
        std::string text;                    // the book's page
        std::vector<std::string> queries;    // each finds exactly the expected words
        std::vector<std::wstring> expected;  // in text order
    } cases[] = {
        {"\u00E9cole \u00C9cole \u00C9COLE ecole \u00E9coles \u00C9coLE",
         {"\u00E9cole", "\u00C9cole", "\u00C9COLE"},
         {L"\u00E9cole", L"\u00C9cole", L"\u00C9COLE", L"\u00C9coLE"}},
        {"\u00FCber \u00DCber \u00DCBER uber UBER",
         {"\u00FCber", "\u00DCber", "\u00DCBER"},
         {L"\u00FCber", L"\u00DCber", L"\u00DCBER"}},
        {"stra\u00DFe Stra\u00DFe STRA\u1E9EE STRASSE strasse",
         {"stra\u00DFe", "STRA\u1E9EE"},
         {L"stra\u00DFe", L"Stra\u00DFe", L"STRA\u1E9EE"}},
        {"\u03C3\u03BF\u03C6\u03CC\u03C2 \u03A3\u03BF\u03C6\u03CC\u03C2 \u03A3\u039F\u03A6\u038C"
         "\u03A3 \u03C3\u03BF\u03C6\u03CC\u03C3 \u03C3\u03BF\u03C6\u03BF\u03C2",
         {"\u03C3\u03BF\u03C6\u03CC\u03C2", "\u03A3\u039F\u03A6\u038C\u03A3"},
         {L"\u03C3\u03BF\u03C6\u03CC\u03C2", L"\u03A3\u03BF\u03C6\u03CC\u03C2",
          L"\u03A3\u039F\u03A6\u038C\u03A3", L"\u03C3\u03BF\u03C6\u03CC\u03C3"}},
        {"\u0434\u043E\u043C \u0414\u043E\u043C \u0414\u041E\u041C \u0434\u0430",
         {"\u0434\u043E\u043C", "\u0414\u043E\u043C", "\u0414\u041E\u041C"},
         {L"\u0434\u043E\u043C", L"\u0414\u043E\u043C", L"\u0414\u041E\u041C"}},
        {"setMethod setmethod SETMETHOD SetMethod setMethods set method",
         {"setmethod", "SETMETHOD", "sETmETHOD"},
         {L"setMethod", L"setmethod", L"SETMETHOD", L"SetMethod"}},
        {"NASA nasa Nasa nASA other", {"nasa"}, {L"NASA", L"nasa", L"Nasa", L"nASA"}},
    };
    for (const Case& c : cases) {
        const std::string path = index({c.text});
        for (const std::string& query : c.queries) {
            auto results = search(path, {query});
            ASSERT_EQ(1u, results.size()) << query;
            EXPECT_EQ(c.expected, highlighted(results[0])) << query;
            EXPECT_EQ(c.expected, highlighted(search(path, {query}, true).at(0))) << query;
        }
    }
    // Stems likewise: RUNNING is stemmed as running is, and the stem run matches in any case.
    auto results = search(index({"running Runs RUN run RUNNING"}), {"RUNNING"});
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ((std::vector<std::wstring>{L"running", L"RUN", L"run", L"RUNNING"}),
              highlighted(results[0]));
    EXPECT_EQ(1.0, results[0].terms().at(0).m_weight);  // the last one, RUNNING, is exact
}

// A typed word that the unit rule cuts into several units is the phrase of those units: it
// finds them one after another, written as typed, and nothing else.
TEST_F(Query, WordsWithPunctuationAreTheirPhrases) {
    struct Case {
        std::string text, query;
        std::vector<std::wstring> expected;
    } cases[] = {
        {"use read.table or read table or read.csv", "read.table", {L"read.table"}},
        {"C++ and C or C + + again", "C++", {L"C++", L"C++"}},
        {"std::cout std:cout std :: cout", "std::cout", {L"std::cout", L"std::cout"}},
        {"live-boot live boot live-build", "live-boot", {L"live-boot"}},
        {"l'invite L'INVITE l invite", "l'invite", {L"l'invite", L"L'INVITE"}},
        {"2.1.2 2.1 2.1.3 1.2", "2.1.2", {L"2.1.2"}},
        {"don't DON'T dont don", "don't", {L"don't", L"DON'T"}},
        {"an e-mail or E-Mail, no email", "e-mail", {L"e-mail", L"E-Mail"}},
    };
    for (const Case& c : cases) {
        const std::string path = index({c.text + " " + words(40)});
        unsigned long count = 0;
        auto results = search(path, {c.query}, false, &count);
        EXPECT_EQ(1u, count) << c.query;
        ASSERT_EQ(1u, results.size()) << c.query;
        EXPECT_EQ(c.expected, highlighted(results[0])) << c.query;
        for (const HighlightStartStopPair& pair : results[0].highlights())
            EXPECT_EQ(0, pair.termIndex);
        // Phrase mode cuts the same units.
        results = search(path, {c.query}, true);
        ASSERT_EQ(1u, results.size()) << c.query;
        EXPECT_EQ(c.expected, highlighted(results[0])) << c.query;
    }
    // Beside other words: the phrase is one term, the other words terms of their own.
    const std::string path = index({"call read.table here " + words(30) +
                                    "a function of read.table " + words(30) + "one function"});
    unsigned long count = 0;
    auto results = search(path, {"read.table", "function"}, false, &count);
    EXPECT_EQ(2u, count);
    ASSERT_EQ(3u, results.size());
    EXPECT_EQ((std::vector<std::wstring>{L"read.table"}), highlighted(results[0]));
    EXPECT_EQ((std::vector<std::wstring>{L"function", L"read.table"}), highlighted(results[1]));
    EXPECT_EQ(1, results[1].highlights()[0].termIndex);
    EXPECT_EQ(0, results[1].highlights()[1].termIndex);
    EXPECT_EQ(2u, results[1].terms().size());
    EXPECT_EQ((std::vector<uint32_t>{38, 39, 40}), results[1].terms().at(0).m_wordIndexes);
    // A phrase of several typed words keeps their spaces.
    results = search(path, {"of", "read.table"}, true);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ((std::vector<std::wstring>{L"of read.table"}), highlighted(results[0]));
}

// Text without spaces: a typed run of characters that are units of their own is searched as
// their phrase, and excerpts write such characters without spaces between them.
TEST_F(Query, TextWithoutSpaces) {
    const std::string page =
        "\u3053\u306E\u6587\u66F8\u306F Debian Live \u30B7\u30B9\u30C6\u30E0\u3092\u8AAC\u660E"
        "\u3057\u307E\u3059\u3002 \u30B7\u30B9 \u30C6\u30E0";
    const std::string path = index({page + " " + words(40)});
    // The book's "シス テム" holds the same units as "システム": the index keeps no spaces.
    const std::pair<std::string, size_t> queries[] = {{"\u30B7\u30B9\u30C6\u30E0", 2},
                                                      {"\u3053\u306E\u6587\u66F8\u306F", 1}};
    for (const auto& query : queries) {
        auto results = search(path, {query.first});
        ASSERT_EQ(1u, results.size()) << query.first;
        EXPECT_EQ(0u, results[0].excerpt().find(
                          L"\u3053\u306E\u6587\u66F8\u306F Debian Live "
                          L"\u30B7\u30B9\u30C6\u30E0\u3092\u8AAC\u660E\u3057\u307E\u3059\u3002"))
            << query.first;
        ASSERT_EQ(query.second, results[0].highlights().size()) << query.first;
        for (const HighlightStartStopPair& pair : results[0].highlights())
            EXPECT_EQ(qzkit::fromUtf8(query.first).size(), size_t(pair.end - pair.start));
    }
    // Also when typed with spaces between them, in phrase mode; the second one's window runs
    // on into the words after it.
    auto results = search(path, {"\u30B7", "\u30B9", "\u30C6", "\u30E0"}, true);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(2u, results[0].highlights().size());
    EXPECT_NE(std::wstring::npos,
              results[0].excerpt().find(L"\u3059\u3002\u30B7\u30B9\u30C6\u30E0 wa wb"));
}

TEST_F(Query, StopWordsAreLeftOutUnlessAlone) {
    const std::string path = index({"the cat sat on the mat"});
    unsigned long count = 0;
    auto results = search(path, {"the", "cat"}, false, &count);
    EXPECT_EQ(1u, count);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ((std::vector<std::wstring>{L"cat"}), highlighted(results[0]));
    EXPECT_EQ(1u, results[0].firstHitWordIndex());

    results = search(path, {"The"}, false, &count);
    EXPECT_EQ(1u, count);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ((std::vector<std::wstring>{L"the", L"the"}), highlighted(results[0]));

    results = search(path, {"the", "on"}, false, &count);
    EXPECT_EQ(2u, count);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ((std::vector<std::wstring>{L"the", L"on", L"the"}), highlighted(results[0]));
}

TEST_F(Query, StemsAndTheirCaseForms) {
    // "whats" stems to the stop word "what", whose matches go while "cat" is asked for too.
    auto results = search(index({"whats what cat"}), {"whats", "cat"});
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ((std::vector<std::wstring>{L"whats", L"cat"}), highlighted(results[0]));

    // "Running": its forms RUNNING and running exactly, its stem Run's forms run and RUN.
    results = search(index({"Running run RUNNING runs RUN"}), {"Running"});
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ((std::vector<std::wstring>{L"Running", L"run", L"RUNNING", L"RUN"}),
              highlighted(results[0]));
    const std::map<int, TermInfo>& terms = results[0].terms();
    ASSERT_EQ(1u, terms.size());
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 4}), terms.at(0).m_wordIndexes);
    EXPECT_EQ(0.9, terms.at(0).m_weight);  // the last matched word is a stem form
}

// The case forms a postings read looks up to choose its lists are handed to the expansion:
// each equals the lookup itself, and an expansion taking them equals one looking them up, for
// words, stems, stop words (alone and left out), phrases and words no chunk holds.
TEST_F(Query, AnExpansionTakesTheLookupsOfItsPostingsRead) {
    const std::string path = index({"Running run RUNNING runs RUN the The cat Cat CAT whats what",
                                    "read.table Read.Table x-ray X-RAY \xC3\x89t\xC3\xA9 "
                                    "\xC3\xA9T\xC3\x89 dog"});
    std::shared_ptr<const LoadedIndex> file = DocumentSearch("b", path, nullptr).Load();
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(1u, file->chunks.size());
    const DictionaryData& chunk = *file->chunks[0];
    struct Case {
        std::vector<std::string> terms;
        bool phrase;
    };
    const std::vector<Case> cases = {
        {{"running"}, false},      {{"CAT", "the"}, false},
        {{"The"}, false},          {{"whats", "cat"}, false},
        {{"read.table"}, false},   {{"cat", "cat"}, true},
        {{"RUN", "Runs"}, true},   {{"\xC3\xA9t\xC3\xA9", "X-Ray"}, false},
        {{"zebra", "dog"}, false}, {{"zebra"}, true},
    };
    auto same = [](const TermStat& a, const TermStat& b) {
        auto key = [](const TermStat& t) {
            return std::make_tuple(t.m_text, t.m_isPhrase, t.m_derivativeType, t.m_count,
                                   t.m_occurrences, t.m_isStopWord, t.m_termIndex, t.m_phraseStarts,
                                   t.m_phraseLength, t.m_phraseGlued);
        };
        if (key(a) != key(b) || a.m_derivatives.size() != b.m_derivatives.size())
            return false;
        for (size_t i = 0; i < a.m_derivatives.size(); ++i) {
            if (key(a.m_derivatives[i]) != key(b.m_derivatives[i]))
                return false;
        }
        return true;
    };
    size_t handed = 0;
    for (const Case& c : cases) {
        const std::string name = c.terms[0] + (c.phrase ? " (phrase)" : "");
        QueryTerms asking(c.terms, c.phrase);
        std::vector<uint32_t> asked, plain;
        std::vector<std::pair<std::string, std::vector<uint32_t>>> forms;
        asking.askedWords(chunk, asked, &forms);
        asking.askedWords(chunk, plain);
        EXPECT_EQ(plain, asked) << name;
        for (const auto& looked : forms) {
            std::vector<uint32_t> itself;
            FindCaseBlind(chunk.wordList().data(), chunk.wordList().size(), looked.first, itself);
            EXPECT_EQ(itself, looked.second) << name << ": " << looked.first;
            handed += !itself.empty();
        }
        DictionaryData taking = chunk;  // its lists still point into the loaded chunk's
        taking.m_caseForms = forms;
        QueryTerms looking(asking), given(asking);
        looking.expand(chunk);
        given.expand(taking);
        ASSERT_EQ(looking.termMap().size(), given.termMap().size()) << name;
        for (auto a = looking.termMap().begin(), b = given.termMap().begin();
             a != looking.termMap().end(); ++a, ++b) {
            EXPECT_EQ(a->first, b->first) << name;
            EXPECT_TRUE(same(a->second, b->second)) << name << ": " << a->first;
        }
        EXPECT_EQ(looking.effectiveTermCount(), given.effectiveTermCount()) << name;
    }
    EXPECT_GT(handed, cases.size());
}

TEST_F(Query, RepeatedAndEmptyTerms) {
    const std::string path = index({"cat dog cat"});
    unsigned long count = 0;
    auto results = search(path, {"cat", "", "cat"}, false, &count);
    EXPECT_EQ(1u, count);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ((std::vector<std::wstring>{L"cat", L"cat"}), highlighted(results[0]));
    // In phrase mode every given term counts, and an empty one matches no word.
    EXPECT_TRUE(search(path, {"cat", "", "cat"}, true, &count).empty());
    EXPECT_EQ(3u, count);
    EXPECT_TRUE(answered);
}

TEST_F(Query, HitsAreThinnedAndWindowed) {
    // "cat" at word indexes 10, 20 and 40 of 60.
    std::string text =
        words(10) + "cat " + words(9, "x") + "cat " + words(19, "y") + "cat " + words(19, "z");
    auto results = search(index({text}), {"cat"});
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ(10u, results[0].firstHitWordIndex());
    EXPECT_EQ(40u, results[1].firstHitWordIndex());
    EXPECT_EQ(0u, results[0].hitIndex());
    EXPECT_EQ(1u, results[1].hitIndex());
    EXPECT_EQ((std::vector<uint32_t>{10, 20}), results[0].terms().at(0).m_wordIndexes);
    EXPECT_EQ(25u, results[0].lastWordIndex());
    EXPECT_EQ(55u, results[1].lastWordIndex());

    // A hit at word 3: the window runs from 0 to 18.
    results = search(index({words(3) + "cat " + words(40)}), {"cat"});
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(18u, results[0].lastWordIndex());
    EXPECT_EQ(L"wo", results[0].lastWord());
    EXPECT_EQ(19u, results[0].wordPositions().size());
    // Written positions are blended with the next word's; the window's start is raw.
    const dpdoc::PagePosition start = results[0].windowStartPosition();
    const dpdoc::PagePosition first = results[0].positionOf(0);
    EXPECT_EQ(0, std::memcmp(&start, &first, sizeof start));
    EXPECT_NE(0, std::memcmp(&start, &results[0].wordPositions()[0], sizeof start));
}

TEST_F(Query, TheLastWordOfTheBookIsNotBlended) {
    auto results = search(index({words(20) + "cat"}), {"cat"});
    ASSERT_EQ(1u, results.size());
    const Result& result = results[0];
    EXPECT_EQ(20u, result.lastWordIndex());
    const dpdoc::PagePosition last = result.positionOf(20);
    EXPECT_EQ(0, std::memcmp(&last, &result.wordPositions().back(), sizeof last));
    const dpdoc::PagePosition p = result.positionOf(18), q = result.positionOf(19);
    const dpdoc::PagePosition blended = result.wordPositions()[result.wordPositions().size() - 3];
    EXPECT_DOUBLE_EQ(0.75 * p.p + 0.25 * q.p, blended.p);
    EXPECT_EQ(uint64_t(0.25 * double(q.sp1)) + uint64_t(0.75 * double(p.sp1)), blended.sp1);
}

TEST_F(Query, ExcerptsJoinWordsAsTextDoes) {
    const std::string longWord(100, 'q');
    auto results =
        search(index({"It\xE2\x80\x99s (word) a-b " + longWord + " end. Next, one"}), {"word"});
    ASSERT_EQ(1u, results.size());
    const Result& result = results[0];
    EXPECT_EQ(L"It\u2019s (word) a-b end. Next, one", result.excerpt());
    EXPECT_EQ((std::vector<std::wstring>{L"word"}), highlighted(result));
    // The long word has no place: one position and offset per word written, 14 of 15 units.
    EXPECT_EQ(14u, result.wordPositions().size());
    EXPECT_EQ(14u, result.wordOffsets().size());
    EXPECT_EQ(6, result.wordOffsets()[4]);  // "word" after "It’s ("
    EXPECT_EQ(L"one", result.lastWord());
}

TEST_F(Query, PhrasesInAnyCase) {
    const std::string path = index({"New York " + words(20) + "new yORK " + words(20) +
                                    "NEW york " + words(20) + "new jersey york"});
    unsigned long count = 0;
    auto results = search(path, {"new", "york"}, true, &count);
    EXPECT_EQ(2u, count);
    ASSERT_EQ(3u, results.size());
    const wchar_t* expected[] = {L"New York", L"new yORK", L"NEW york"};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(1u, results[i].highlights().size()) << i;
        EXPECT_EQ(expected[i], highlighted(results[i])[0]);
        EXPECT_EQ(0, results[i].highlights()[0].termIndex);
        EXPECT_EQ(1u, results[i].terms().size());
        EXPECT_EQ(2u, results[i].terms().at(0).m_wordIndexes.size());
    }
    EXPECT_TRUE(search(path, {"york", "new"}, true).empty());
}

TEST_F(Query, PageAndChapterNames) {
    const std::string path = index({"one", "two", "three", "four", "cat five", "six cat"},
                                   {"i", "ii", "", "", "", "vi"}, {{"Start", 0}, {"Later", 4}});
    auto results = search(path, {"five"});
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ("5", results[0].hitPageName());  // no name: the 1-based number
    EXPECT_EQ("Later", results[0].hitChapterName());
    results = search(path, {"two"});
    ASSERT_EQ(1u, results.size());
    // "two" stands where "one" ended, still on the first page.
    EXPECT_EQ("i", results[0].hitPageName());
    EXPECT_EQ("Start", results[0].hitChapterName());
    EXPECT_EQ("9781", results[0].ean());
}

TEST_F(Query, AbortsAndMissingFiles) {
    const std::string path = index({"cat"});
    QzIndexSearch owner;
    owner.m_aborted = true;
    EXPECT_TRUE(search(path, {"cat"}, false, nullptr, &owner).empty());
    EXPECT_FALSE(answered);
    EXPECT_TRUE(search(dir + "/none-11.qzx", {"cat"}).empty());
    EXPECT_TRUE(answered);

    // Many books: one entry per book with hits.
    QzIndexSearch many;
    std::map<std::string, SortedResults*> out;
    EXPECT_TRUE(many.Query(
        {"cat"}, {{"a", path}, {"b", dir + "/none-11.qzx"}, {"c", index({"dog"})}}, false, out));
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(1u, out["a"]->m_termCount);
    EXPECT_EQ(1u, out["a"]->m_results.size());
    EXPECT_EQ(kSearchResultsSortOrder_None, out["a"]->m_sortOrder);
    for (auto& entry : out) delete entry.second;
    many.m_aborted = true;
    EXPECT_FALSE(many.Query({"cat"}, {{"a", path}}, false, out));
}

TEST_F(Query, MatchingPagesAndHitCounts) {
    const std::string path = index({"cat dog", "dog", "cat", "bird " + words(30) + "cat dog"});
    QueryTerms both({"cat", "dog"}, false);
    DocumentSearch document("b", path, nullptr);
    EXPECT_EQ((std::vector<uint32_t>{0, 3}), document.MatchingPages(both));
    QueryTerms cat({"cat"}, false);
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 3}), document.MatchingPages(cat));
    EXPECT_EQ(2u, document.CountHits(cat));
    QueryTerms phrase({"cat", "dog"}, true);
    EXPECT_EQ((std::vector<uint32_t>{0, 3}), document.MatchingPages(phrase));
}

// A book whose word section lacks every word the query matches on is passed over without
// reading its other sections; what the others give is as before.
TEST_F(Query, BooksLackingTheWordsAreNotLoaded) {
    const std::vector<std::pair<std::string, std::string>> books = {
        {"a", index({"the cat dog and the dog"})},
        {"b", index({"the bird"})},
        {"c", index({"fish cats dogs"})},
        {"d", index({"Dog Cat"})}};
    struct Case {
        std::vector<std::string> terms;
        bool phrase;
        std::vector<std::string> found;
        size_t read;  // the books with hits, and those that hold the first word of a phrase
    } cases[] = {
        {{"cat"}, false, {"a", "d"}, 2},        // Cat is a case form; cats is not
        {{"the", "bird"}, false, {"b"}, 1},     // the stop word takes no part
        {{"the"}, false, {"a", "b"}, 2},        // unless alone
        {{"dogs"}, false, {"a", "c", "d"}, 3},  // its stem dog and the stem's case forms
        {{"dog", "cat"}, true, {"d"}, 2},       // a phrase needs its first word
        {{"cat", "dog"}, true, {"a"}, 2},      {{"eel"}, false, {}, 0},
    };
    for (const Case& c : cases) {
        ClearIndexCache();
        const IndexCacheStats before = GetIndexCacheStats();
        QzIndexSearch many;
        std::map<std::string, SortedResults*> out;
        EXPECT_TRUE(many.Query(c.terms, books, c.phrase, out));
        std::vector<std::string> found;
        for (auto& entry : out) {
            found.push_back(entry.first);
            delete entry.second;
        }
        const IndexCacheStats after = GetIndexCacheStats();
        EXPECT_EQ(c.found, found) << c.terms[0];
        EXPECT_EQ(c.read, after.loads - before.loads + after.postings - before.postings)
            << c.terms[0];
        EXPECT_EQ(books.size(), after.probes - before.probes);
    }
    // A probed word section is kept until its file changes.
    const IndexCacheStats before = GetIndexCacheStats();
    QzIndexSearch again;
    std::map<std::string, SortedResults*> out;
    EXPECT_TRUE(again.Query({"eel"}, books, false, out));
    EXPECT_EQ(before.probes, GetIndexCacheStats().probes);
    ASSERT_EQ(0, rename(index({"eel"}).c_str(), books[1].second.c_str()));
    EXPECT_TRUE(again.Query({"eel"}, books, false, out));
    EXPECT_EQ(before.probes + 1, GetIndexCacheStats().probes);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(1u, out["b"]->m_results.size());
    for (auto& entry : out) delete entry.second;
}

// The words and asked postings of a file are kept between queries for that version of the
// file alone: a new modification time or a file renamed into place is read afresh, and each
// query finds what a whole read of the file finds.
TEST_F(Query, KeptPostingsFollowTheFile) {
    const std::string path = index({"the cat sat " + words(40) + "the Cat ran", "cats"});
    ClearIndexCache();
    auto excerpts = [this, &path](const std::vector<std::string>& terms, bool phrase) {
        std::vector<std::wstring> out;
        for (const Result& r : search(path, terms, phrase)) out.push_back(r.excerpt());
        return out;
    };
    auto whole = [&](const std::vector<std::string>& terms, bool phrase) {
        SetQueriesReadWholeFiles(true);
        auto out = excerpts(terms, phrase);
        SetQueriesReadWholeFiles(false);
        return out;
    };
    struct Case {
        std::vector<std::string> terms;
        bool phrase;
    } cases[] = {{{"cat"}, false}, {{"cat", "ran"}, false}, {{"cat", "sat"}, true}};
    for (const Case& c : cases) {
        const IndexCacheStats first = GetIndexCacheStats();
        const auto read = excerpts(c.terms, c.phrase);
        const IndexCacheStats second = GetIndexCacheStats();
        EXPECT_EQ(first.postings + 1, second.postings) << c.terms[0];
        const auto kept = excerpts(c.terms, c.phrase);
        EXPECT_EQ(second.postings, GetIndexCacheStats().postings) << c.terms[0];
        EXPECT_EQ(second.keptHits + 1, GetIndexCacheStats().keptHits) << c.terms[0];
        // The words' case forms were kept with them: nothing looked up again.
        EXPECT_EQ(second.keptLookups + 1, GetIndexCacheStats().keptLookups) << c.terms[0];
        EXPECT_FALSE(read.empty());
        EXPECT_EQ(read, kept);
        EXPECT_EQ(whole(c.terms, c.phrase), kept);
    }

    // The same bytes with another modification time are read again.
    struct stat status;
    ASSERT_EQ(0, stat(path.c_str(), &status));
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    times[1].tv_sec -= 100;
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    uint64_t postings = GetIndexCacheStats().postings;
    EXPECT_EQ(2u, excerpts({"cat"}, false).size());
    EXPECT_EQ(postings + 1, GetIndexCacheStats().postings);

    // Another book renamed into place, of the same size: its own words.
    const std::string other = index({"the cow sat " + words(40) + "the Cow ran", "cows"});
    ASSERT_EQ(0, stat(other.c_str(), &status));
    struct stat before;
    ASSERT_EQ(0, stat(path.c_str(), &before));
    EXPECT_EQ(before.st_size, status.st_size);
    ASSERT_EQ(0, rename(other.c_str(), path.c_str()));
    uint64_t lookups = GetIndexCacheStats().keptLookups;
    EXPECT_TRUE(excerpts({"cat"}, false).empty());
    EXPECT_EQ(lookups, GetIndexCacheStats().keptLookups);  // the other file's forms not taken
    EXPECT_EQ(whole({"cow"}, false), excerpts({"cow"}, false));
    EXPECT_EQ(2u, excerpts({"cow"}, false).size());  // its own forms, kept at the first read
    EXPECT_EQ(lookups + 1, GetIndexCacheStats().keptLookups);

    // Within a small budget the kept words and postings of the oldest files go.
    const size_t limit = PostingsCacheLimit();
    SetPostingsCacheLimit(0);
    EXPECT_EQ(0u, GetIndexCacheStats().keptBytes);
    postings = GetIndexCacheStats().postings;
    EXPECT_EQ(2u, excerpts({"cow"}, false).size());
    EXPECT_EQ(postings + 1, GetIndexCacheStats().postings);
    EXPECT_EQ(0u, GetIndexCacheStats().keptFiles);
    SetPostingsCacheLimit(limit);
}

// A search of many books reads them side by side and gives what it gives one book at a time.
TEST_F(Query, ManyBooksGiveWhatEachGives) {
    std::vector<std::pair<std::string, std::string>> books;
    for (int b = 0; b < 40; ++b) {
        const std::string text = b % 3 == 0   ? "the cat sat on the mat " + words(b) + "cat"
                                 : b % 3 == 1 ? "a dog sat " + words(30, "v") + "the cat ran"
                                              : "no such animal " + words(b, "u");
        books.emplace_back("e" + std::to_string(b), index({text}));
    }
    for (bool phrase : {false, true}) {
        const std::vector<std::string> terms{"cat", "sat"};
        QzIndexSearch many;
        std::map<std::string, SortedResults*> out;
        ASSERT_TRUE(many.Query(terms, books, phrase, out));
        size_t withHits = 0;
        for (const auto& book : books) {
            SetQueriesReadWholeFiles(true);
            std::vector<Result> one = search(book.second, terms, phrase);
            SetQueriesReadWholeFiles(false);
            auto it = out.find(book.first);
            ASSERT_EQ(one.empty(), it == out.end()) << book.first;
            if (it == out.end())
                continue;
            ++withHits;
            ASSERT_EQ(one.size(), it->second->m_results.size()) << book.first;
            for (size_t i = 0; i < one.size(); ++i) {
                EXPECT_EQ(one[i].excerpt(), it->second->m_results[i].excerpt()) << book.first;
                EXPECT_EQ(one[i].firstHitWordIndex(), it->second->m_results[i].firstHitWordIndex());
            }
        }
        EXPECT_EQ(phrase ? 14u : 27u, withHits);
        for (auto& entry : out) delete entry.second;
    }
}

// A search of many books whose probes, words and postings are kept sees every book as it is
// at the next query: rewritten in place, renamed over, removed, put back, or gaining the word
// that its kept probe said it lacked. Each query gives what a whole read of each file gives.
TEST_F(Query, ManyBooksAreSeenAsTheyAreAtEachQuery) {
    std::vector<std::pair<std::string, std::string>> books;
    for (int b = 0; b < 24; ++b) {
        const std::string text = b % 2 ? "the cat sat " + words(b) + "cat" : "a dog " + words(b);
        books.emplace_back("e" + std::to_string(b), index({text}));
    }
    const std::vector<std::string> terms{"cat"};
    using Found = std::map<std::string, std::vector<std::wstring>>;
    auto query = [&] {
        QzIndexSearch many;
        std::map<std::string, SortedResults*> out;
        EXPECT_TRUE(many.Query(terms, books, false, out));
        Found found;
        for (auto& entry : out) {
            for (const Result& r : entry.second->m_results)
                found[entry.first].push_back(r.excerpt());
            delete entry.second;
        }
        return found;
    };
    auto wholeReads = [&] {
        SetQueriesReadWholeFiles(true);
        Found found;
        for (const auto& book : books) {
            for (const Result& r : search(book.second, terms))
                found[book.first].push_back(r.excerpt());
        }
        SetQueriesReadWholeFiles(false);
        return found;
    };
    auto copyInto = [](const std::string& from, const std::string& to) {
        std::ifstream in(from, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << bytes;
        return !bytes.empty() && out.good();
    };
    ClearIndexCache();
    const Found first = query();
    EXPECT_EQ(12u, first.size());
    EXPECT_EQ(wholeReads(), first);
    const uint64_t keptBefore = GetIndexCacheStats().keptHits;
    EXPECT_EQ(first, query());
    EXPECT_EQ(keptBefore + 12, GetIndexCacheStats().keptHits);  // all kept: nothing read

    struct Change {
        const char* what;
        std::function<void()> apply;
        size_t withHits;
    } changes[] = {
        {"rewritten in place",
         [&] { ASSERT_TRUE(copyInto(index({"cat " + words(60) + "cat cat"}), books[1].second)); },
         12},
        {"renamed over by a book without the word",
         [&] { ASSERT_EQ(0, rename(index({"no such animal"}).c_str(), books[3].second.c_str())); },
         11},
        {"removed", [&] { ASSERT_EQ(0, unlink(books[9].second.c_str())); }, 10},
        {"put back",
         [&] { ASSERT_EQ(0, rename(index({"the cat is back"}).c_str(), books[9].second.c_str())); },
         11},
        {"a book without the word gains it in place",
         [&] { ASSERT_TRUE(copyInto(index({"a cat " + words(2)}), books[0].second)); }, 12},
        {"a book with the word loses it in place",
         [&] { ASSERT_TRUE(copyInto(index({"a cow " + words(3)}), books[7].second)); }, 11},
    };
    for (const Change& change : changes) {
        change.apply();
        const Found found = query();
        EXPECT_EQ(change.withHits, found.size()) << change.what;
        EXPECT_EQ(wholeReads(), found) << change.what;
        EXPECT_EQ(found, query()) << change.what;
    }
}

// Results do not keep their chunks in memory beyond the cache's budget: a chunk that left it is
// read again for the parts made later, unless its file changed, which leaves them empty.
TEST_F(Query, ResultsOutliveTheirChunks) {
    const std::string path = index({"the cat sat " + words(40) + "the cat ran"}, {"i", "ii"});
    const std::string other = index({"dog"});
    ClearIndexCache();
    const size_t limit = IndexCacheLimit();
    SetIndexCacheLimit(0);
    std::vector<Result> results = search(path, {"cat"});
    ASSERT_EQ(2u, results.size());
    std::weak_ptr<const LoadedIndex> loaded = DocumentSearch("b", path, nullptr).Load();
    ASSERT_FALSE(loaded.expired());
    const std::wstring excerpt = results[1].excerpt();
    ASSERT_NE(nullptr, DocumentSearch("b", other, nullptr).Load());
    EXPECT_TRUE(loaded.expired());  // gone while its Results live
    const IndexCacheStats before = GetIndexCacheStats();
    const Result copy = results[0];
    EXPECT_EQ(L"the cat sat", copy.excerpt().substr(0, 11));
    EXPECT_EQ("i", copy.hitPageName());
    EXPECT_EQ(before.loads + 1, GetIndexCacheStats().loads);
    EXPECT_EQ(excerpt, results[1].excerpt());

    std::vector<Result> stale = search(path, {"ran"});
    ASSERT_EQ(1u, stale.size());
    ASSERT_EQ(0, rename(index({"the ran"}).c_str(), path.c_str()));
    ASSERT_NE(nullptr, DocumentSearch("b", other, nullptr).Load());
    EXPECT_EQ(L"", stale[0].excerpt());
    EXPECT_EQ(0u, stale[0].wordPositions().size());
    SetIndexCacheLimit(limit);
}

// Searches on several threads at once share the loaded file, the stemmer and a Result's parts
// made on first read (the thread sanitizer build checks them).
TEST_F(Query, SearchesRunSideBySide) {
    const std::string path = index({"Running cats run past the cat " + words(40) + "cats again"});
    auto shared = search(path, {"cats"});
    ASSERT_EQ(2u, shared.size());
    std::vector<std::thread> threads;
    std::vector<std::wstring> excerpts(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const Result copy = shared[t % 2];
            excerpts[t] = copy.excerpt();
            DocumentSearch document("b", path, nullptr);
            std::vector<Result> results;
            unsigned long count = 0;
            EXPECT_TRUE(document.Query({t % 2 ? "Running" : "cats"}, false, results, count));
            EXPECT_FALSE(results.empty());
            for (const Result& result : results) EXPECT_FALSE(result.excerpt().empty());
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(shared[t % 2].excerpt(), excerpts[t]);
}

}  // namespace
