// The index reader: written files read back, damaged files refused with the check that failed,
// aborts, and loaded files kept until they change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "IndexReader.h"
#include "IndexTestSupport.h"
#include "RmsdkDocument.h"
#include "TestSupport.h"
#include "TextPagesSource.h"
#include "VersionRecord.h"

using namespace QzIndexer;
using namespace indextest;

namespace {

// The book most tests read. Its eight occurrences, punctuation counted as words, are alpha 0, beta
// 1, gamma 2, delta 3, alpha 4, "," 5, beta 6 and "." 7. Page 1 has no text and page name 1 is
// empty. The numbers written out in the tests below follow from this text, so a change here
// changes them too.
std::unique_ptr<TextPagesSource> smallBook() {
    auto source = std::make_unique<TextPagesSource>(
        std::vector<TextPage>{{0, "alpha beta gamma"}, {2, "delta alpha, beta."}}, 3);
    source->setPageNames({"i", "", "3"});
    source->addChapter("Opening", source->positionOf(0, 0));
    source->addChapter("Closing", source->positionOf(2, 0));
    return source;
}

std::string writeIndex(std::unique_ptr<IndexSource> source, const std::string& dir,
                       const std::string& ean) {
    RmsdkDocument writer;
    // std::function needs a callable that can be copied, which a lambda holding a unique_ptr is
    // not, so the raw pointer is captured. The opener makes a new owner of the same pointer at
    // every call, so it may be called once at most; a second call would delete the source twice.
    IndexSource* raw = source.release();
    writer.setSourceOpener([raw](const std::string&) { return std::unique_ptr<IndexSource>(raw); });
    std::string path = dir + "/" + IndexFileName(ean);
    EXPECT_TRUE(writer.createIndex(path, ean));
    return path;
}

// The key under which window reads know a file's present version. It has to be taken after the
// file is in place: a key taken earlier belongs to the bytes that stood there before.
IndexFileKey versionOf(const std::string& path) {
    IndexFileKey key;
    EXPECT_TRUE(CurrentVersion(path, key)) << path;
    return key;
}

// Gives each test a directory of its own with the small book written to 1-11.qzx, and the bytes of
// that file in good, from which the damaged and chained files are built.
class Reader : public ::testing::Test {
  protected:
    void SetUp() override {
        // The search mode and the index cache belong to the process, not to the fixture, so what
        // an earlier test set or loaded is put away before the first file is written.
        SetOneSearchProcess(false);
        ClearIndexCache();
        dir = qztest::MakeTempDir("reader");
        good = qztest::ReadFile(writeIndex(smallBook(), dir, "1"));
    }
    // Tests switch to one-search mode midway and may leave early on a failed ASSERT, so the mode
    // is put back here and not at their ends.
    void TearDown() override { SetOneSearchProcess(false); }
    // Loads through a fresh DocumentSearch every time, so whatever two calls share comes from the
    // process-wide cache and not from the search object. An owner is passed where its abort flag
    // matters.
    std::shared_ptr<const LoadedIndex> load(const std::string& path,
                                            QzIndexSearch* owner = nullptr) {
        DocumentSearch search("x", path, owner);
        return search.Load();
    }
    std::string dir;
    std::string good;
};

// Pins the layout the other tests build on: words in byte order and numbered from zero, with ","
// 0, "." 1, alpha 2, beta 3, delta 4 and gamma 5, and one entry per occurrence in the words,
// positions and chapters.
TEST_F(Reader, WrittenFileReadsBack) {
    auto loaded = load(dir + "/1-11.qzx");
    ASSERT_NE(nullptr, loaded);
    ASSERT_EQ(1u, loaded->chunks.size());
    const DictionaryData& data = *loaded->chunks[0];
    std::vector<std::string> words(data.m_wordList.begin(), data.m_wordList.end());
    EXPECT_EQ((std::vector<std::string>{",", ".", "alpha", "beta", "delta", "gamma"}), words);
    EXPECT_EQ(8u, data.occurrenceCount());
    // alpha beta gamma delta alpha , beta .
    const std::vector<uint32_t> expectedWords{2, 3, 5, 4, 2, 0, 3, 1};
    EXPECT_EQ(expectedWords, data.m_occurrenceWords);
    // A word's postings are its count followed by its occurrences in ascending order: alpha, word
    // 2, has two, at 0 and 4.
    EXPECT_EQ(2u, data.m_postings[2][0]);
    EXPECT_EQ(0u, data.m_postings[2][1]);
    EXPECT_EQ(4u, data.m_postings[2][2]);
    // The whole part of a position is the page: occurrence 4, the second alpha, stands on page 2,
    // although its text is the second one given to the source.
    EXPECT_EQ(2.0, std::trunc(data.m_occurrencePositions[4].p));
    EXPECT_EQ((std::vector<std::string>{"i", "", "3"}),
              std::vector<std::string>(data.m_pageNames.begin(), data.m_pageNames.end()));
    EXPECT_EQ((std::vector<std::string>{"Opening", "Closing"}),
              std::vector<std::string>(data.m_chapterNames.begin(), data.m_chapterNames.end()));
    // Closing is added at the start of page 2, yet delta, occurrence 3 and the first word there,
    // is expected in chapter 0; chapter 1 counts from occurrence 4 on.
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0, 1, 1, 1, 1}), data.m_occurrenceChapters);
    // m_wideStarts has one entry more than there are words, so the last word, gamma, still ends at
    // the start of a next one: entries 5 and 6 enclose it.
    EXPECT_EQ(std::wstring(L"gamma"), std::wstring(data.m_wideText.begin() + data.m_wideStarts[5],
                                                   data.m_wideText.begin() + data.m_wideStarts[6]));
}

// Windows of a chunk hold what a whole load holds over their spans, and are read only of a
// version that passed a whole load; damaged sections, bad spans and another version give none.
TEST_F(Reader, WindowsHoldTheirSpansAndRefuseDamage) {
    const std::string path = dir + "/1-11.qzx";
    IndexFileKey version;
    std::string failure;
    // The load hands back the version it read and marks it as passed, which the ReadWindows call
    // below depends on.
    auto loaded = DocumentSearch("x", path, nullptr).Load(&failure, &version);
    ASSERT_NE(nullptr, loaded);
    const DictionaryData& data = *loaded->chunks[0];
    // Both ends of a span are included, so {1, 3} is three occurrences and {2, 2} is one. The
    // spans overlap and are not in ascending order, and the windows must still come back in the
    // order asked.
    const std::vector<std::pair<uint32_t, uint32_t>> spans{{1, 3}, {4, 7}, {2, 2}};
    std::vector<std::shared_ptr<const DictionaryData>> windows;
    ASSERT_TRUE(ReadWindows(path, version, 0, spans, windows));
    ASSERT_EQ(spans.size(), windows.size());
    for (size_t i = 0; i < spans.size(); ++i) {
        const DictionaryData& window = *windows[i];
        EXPECT_EQ(spans[i].first, window.m_windowBase);
        // A window still reports the eight occurrences of the whole chunk; just its arrays are cut
        // to the span. Code that walks a window must take its bounds from m_windowBase and the
        // array size, not from occurrenceCount().
        EXPECT_EQ(data.occurrenceCount(), window.occurrenceCount());
        ASSERT_EQ(spans[i].second - spans[i].first + 1, window.m_occurrenceWords.size());
        for (uint32_t k = spans[i].first; k <= spans[i].second; ++k) {
            // Arrays of a window start at its base: occurrence 5 in the window {4, 7} is entry 1.
            const uint32_t at = k - spans[i].first;
            // The two word numbers point into different tables, the window's own and the whole
            // load's, so the texts behind them are compared and not the numbers.
            const uint32_t word = window.m_occurrenceWords[at], whole = data.m_occurrenceWords[k];
            EXPECT_EQ(std::wstring(data.m_wideText.begin() + data.m_wideStarts[whole],
                                   data.m_wideText.begin() + data.m_wideStarts[whole + 1]),
                      std::wstring(window.m_wideText.begin() + window.m_wideStarts[word],
                                   window.m_wideText.begin() + window.m_wideStarts[word + 1]))
                << k;
            EXPECT_EQ(data.m_occurrencePositions[k].p, window.m_occurrencePositions[at].p);
            EXPECT_EQ(data.m_occurrencePositions[k].sp1, window.m_occurrencePositions[at].sp1);
            EXPECT_EQ(data.m_occurrenceChapters[k], window.m_occurrenceChapters[at]);
        }
        EXPECT_EQ(std::vector<std::string>(data.m_pageNames.begin(), data.m_pageNames.end()),
                  std::vector<std::string>(window.m_pageNames.begin(), window.m_pageNames.end()));
        EXPECT_EQ(
            std::vector<std::string>(data.m_chapterNames.begin(), data.m_chapterNames.end()),
            std::vector<std::string>(window.m_chapterNames.begin(), window.m_chapterNames.end()));
    }

    // Bad spans, another chunk or version, too many spans.
    IndexFileKey other = version;
    other.size += 1;
    const std::vector<std::pair<uint32_t, uint32_t>> many(65, {0, 1});
    // The eight occurrences end at 7, so {5, 8} reaches one past the last.
    EXPECT_FALSE(ReadWindowsAlone(path, version, 0, {{5, 8}}, windows));
    // A span whose end lies before its start. Its length, taken as end minus start plus one in
    // unsigned numbers, would be zero here and would wrap for a wider gap.
    EXPECT_FALSE(ReadWindowsAlone(path, version, 0, {{3, 2}}, windows));
    EXPECT_FALSE(ReadWindowsAlone(path, version, 0, {}, windows));
    // The file has one chunk, so chunk 1 is the first number past the end.
    EXPECT_FALSE(ReadWindowsAlone(path, version, 1, spans, windows));
    EXPECT_FALSE(ReadWindowsAlone(path, other, 0, spans, windows));
    EXPECT_FALSE(ReadWindowsAlone(path, version, 0, many, windows));
    // The successful read above left three windows in here; a refused read must leave none of them
    // for a caller that overlooks the result.
    EXPECT_TRUE(windows.empty());
    // Forgotten loads (and no record of them left beside the file): windows are read only
    // after a whole load again, but in a process that answers one search: there a version no
    // load passed is checked whole by its window read, nothing of it loaded, and its windows
    // are the same; the version then counts as passed.
    ClearIndexCache();
    // Clearing the cache forgets what this process loaded, but the record beside the file would
    // still tell that the version passed, so both have to go before the refusal below can be
    // expected.
    RemoveVersionRecord(path);
    EXPECT_FALSE(ReadWindows(path, version, 0, spans, windows));
    SetOneSearchProcess(true);
    const IndexCacheStats before = GetIndexCacheStats();
    std::vector<std::shared_ptr<const DictionaryData>> checked;
    // The first read makes the whole check itself, and the second finds the version passed. Their
    // windows are compared below, so the checking path and the plain one must cut the same spans
    // alike.
    ASSERT_TRUE(ReadWindows(path, version, 0, spans, checked));
    ASSERT_TRUE(ReadWindows(path, version, 0, spans, windows));
    EXPECT_EQ(before.loads, GetIndexCacheStats().loads);
    EXPECT_EQ(0u, GetIndexCacheStats().files);
    // The count goes up by one for a call, not for a span: two calls of three spans each add two.
    EXPECT_EQ(before.windows + 2, GetIndexCacheStats().windows);
    ASSERT_EQ(spans.size(), checked.size());
    for (size_t i = 0; i < spans.size(); ++i) {
        // Here the word numbers may be compared directly, unlike above: both sides are windows
        // over the same span.
        EXPECT_EQ(windows[i]->m_occurrenceWords, checked[i]->m_occurrenceWords);
        EXPECT_EQ(windows[i]->m_wideText, checked[i]->m_wideText);
        EXPECT_EQ(windows[i]->m_occurrenceChapters, checked[i]->m_occurrenceChapters);
        ASSERT_EQ(windows[i]->m_occurrencePositions.size(),
                  checked[i]->m_occurrencePositions.size());
        for (size_t k = 0; k < windows[i]->m_occurrencePositions.size(); ++k)
            EXPECT_EQ(windows[i]->m_occurrencePositions[k].p,
                      checked[i]->m_occurrencePositions[k].p);
    }
    EXPECT_TRUE(ReadWindowsAlone(path, version, 0, spans, windows));
    // The checked read in a process that keeps what it reads: the same windows, nothing
    // loaded; its walk kept the word at each occurrence, which the next read takes.
    SetOneSearchProcess(false);
    ClearIndexCache();
    const IndexCacheStats kept = GetIndexCacheStats();
    std::vector<std::shared_ptr<const DictionaryData>> keeping;
    ASSERT_TRUE(ReadWindowsChecked(path, version, 0, spans, keeping));
    // The checked read does not count as a mapped one. The plain read after it does, which is how
    // the test sees that it took the words kept by the walk.
    EXPECT_EQ(kept.mappedWindows, GetIndexCacheStats().mappedWindows);
    ASSERT_TRUE(ReadWindows(path, version, 0, spans, windows));
    EXPECT_EQ(kept.mappedWindows + 1, GetIndexCacheStats().mappedWindows);
    EXPECT_EQ(kept.loads, GetIndexCacheStats().loads);
    ASSERT_EQ(spans.size(), keeping.size());
    ASSERT_EQ(spans.size(), windows.size());
    for (size_t i = 0; i < spans.size(); ++i) {
        // The checked read and the one that followed it are both held against the windows read in
        // one-search mode.
        for (const auto* read : {&keeping, &windows}) {
            EXPECT_EQ((*read)[i]->m_occurrenceWords, checked[i]->m_occurrenceWords);
            EXPECT_EQ((*read)[i]->m_wideText, checked[i]->m_wideText);
            EXPECT_EQ((*read)[i]->m_occurrenceChapters, checked[i]->m_occurrenceChapters);
        }
    }

    // Damaged sections (each file refused by a whole load too) give no windows.
    IndexFileParts parts;
    // raw holds the sections inflated and stored holds them as they are in the file, in the order
    // words, postings, positions, page names, chapter names, chapters. A case changes raw, and
    // JoinIndexFile makes a file of it again.
    ASSERT_TRUE(SplitIndexFile(good, parts));
    struct Case {
        const char* name;
        std::function<void(IndexFileParts&)> damage;
    };
    const std::vector<Case> cases{
        {"positions cut short", [](IndexFileParts& p) { p.raw[2].resize(3 * 24); }},
        {"positions past their size", [](IndexFileParts& p) { p.raw[2] += std::string(24, 'x'); }},
        {"a posting past the occurrences",
         [](IndexFileParts& p) {
             // The postings are one run of 32-bit numbers, 1 5, 1 7, 2 0 4, 2 1 6, 1 3, 1 2, a
             // count before each word's occurrences. Entry 1 is thus where "," stands, and 99 is
             // far past the last occurrence, 7.
             std::vector<uint32_t> v = Words32(p.raw[1]);
             v[1] = 99;
             p.raw[1] = Bytes32(v);
         }},
        {"postings cut short", [](IndexFileParts& p) { p.raw[1].resize(p.raw[1].size() - 4); }},
        {"postings not ascending",
         [](IndexFileParts& p) {
             std::vector<uint32_t> v = Words32(p.raw[1]);
             // ",": one occurrence; "." one; "alpha" two, turned around.
             std::swap(v[5], v[6]);
             p.raw[1] = Bytes32(v);
         }},
        {"a chapter past the names",
         [](IndexFileParts& p) {
             std::vector<uint32_t> v = Words32(p.raw[5]);
             // Occurrence 3 is put in chapter 7 of a book with two chapter names.
             v[3] = 7;
             p.raw[5] = Bytes32(v);
         }},
    };
    // In this mode ReadWindows checks an unpassed version itself. Outside it the read would be
    // refused just because no load had passed, and the damage would go untested.
    SetOneSearchProcess(true);
    for (const Case& c : cases) {
        IndexFileParts damaged = parts;
        c.damage(damaged);
        // The name takes only the first letter of the case, so several cases share a file name,
        // such as dp for those on positions and postings. That is why the file is removed at the
        // end of every turn.
        const std::string file = dir + "/" + IndexFileName(std::string("d") + c.name[0]);
        qztest::WriteFile(file, JoinIndexFile(damaged));
        IndexFileKey key;
        // The refused load also reports the version it looked at, and that key is what the window
        // reads below are given.
        EXPECT_EQ(nullptr, DocumentSearch("x", file, nullptr).Load(&failure, &key)) << c.name;
        // The span 0 to 7 covers the whole chunk, so whichever entry was damaged lies within what
        // is read. A span beside the damage could succeed when a window is read alone.
        EXPECT_FALSE(ReadWindowsAlone(file, key, 0, {{0, 7}}, windows)) << c.name;
        EXPECT_TRUE(windows.empty());
        EXPECT_FALSE(ReadWindows(file, key, 0, {{0, 7}}, windows)) << c.name;
        EXPECT_TRUE(windows.empty());
        // The checked read is tried as a process that keeps what it reads would make it; the mode
        // goes back afterwards for the next case.
        SetOneSearchProcess(false);
        EXPECT_FALSE(ReadWindowsChecked(file, key, 0, {{0, 7}}, windows)) << c.name;
        EXPECT_TRUE(windows.empty());
        SetOneSearchProcess(true);
        ::unlink(file.c_str());
    }
    // Bytes that are no deflate stream where the spans are, the header left as it was.
    std::string garbled = good;
    // The sections follow the 512-byte header without gaps, so the positions begin after the
    // stored sizes of the words and the postings.
    const size_t positionsAt = 512 + parts.stored[0].size() + parts.stored[1].size();
    // The first two bytes of the section stay, so the stream still opens as before and fails
    // further in. Its length does not change either, so the sizes in the file header still agree
    // with the file.
    for (size_t i = 2; i < parts.stored[2].size(); ++i) garbled[positionsAt + i] = '\xFF';
    const std::string file = dir + "/" + IndexFileName("garbled");
    qztest::WriteFile(file, garbled);
    IndexFileKey key;
    EXPECT_EQ(nullptr, DocumentSearch("x", file, nullptr).Load(&failure, &key));
    EXPECT_FALSE(ReadWindowsAlone(file, key, 0, {{0, 1}}, windows));
    EXPECT_FALSE(ReadWindows(file, key, 0, {{0, 1}}, windows));
    SetOneSearchProcess(false);
    EXPECT_FALSE(ReadWindowsChecked(file, key, 0, {{0, 1}}, windows));
}

// A process that answers one search makes no probes: its hits, and the lack of them, are those
// of a process that does.
TEST_F(Reader, OneSearchMakesNoProbes) {
    const std::string path = dir + "/1-11.qzx";
    // Runs a query and returns the excerpts of its hits, so that two processes are compared by
    // what a user would see. The query must report success even when it finds nothing.
    auto hits = [&path](const std::vector<std::string>& words, bool phrase) {
        std::vector<Result> results;
        unsigned long count = 0;
        EXPECT_TRUE(DocumentSearch("x", path, nullptr).Query(words, phrase, results, count));
        std::vector<std::wstring> excerpts;
        for (const Result& result : results) excerpts.push_back(result.excerpt());
        return excerpts;
    };
    // A word the book holds, one it lacks, two words asked for together but not as a phrase, and a
    // phrase.
    const std::vector<std::pair<std::vector<std::string>, bool>> queries{{{"alpha"}, false},
                                                                         {{"zeta"}, false},
                                                                         {{"beta", "gamma"}, false},
                                                                         {{"alpha", "beta"}, true}};
    std::vector<std::vector<std::wstring>> probed;
    for (const auto& query : queries) probed.push_back(hits(query.first, query.second));
    // Without this the comparison would prove nothing: the first round must really have gone
    // through probes. The two checks after it make sure that one query finds something and one
    // does not.
    EXPECT_GT(GetIndexCacheStats().probes, 0u);
    EXPECT_FALSE(probed[0].empty());
    EXPECT_TRUE(probed[1].empty());
    // What the first round kept must not answer the second.
    ClearIndexCache();
    SetOneSearchProcess(true);
    const uint64_t probes = GetIndexCacheStats().probes;
    for (size_t q = 0; q < queries.size(); ++q)
        EXPECT_EQ(probed[q], hits(queries[q].first, queries[q].second)) << q;
    EXPECT_EQ(probes, GetIndexCacheStats().probes);

    // Words out of order, which a probe does not see: a probe passes over the file for a word
    // it lacks, and a load refuses it for one it holds. So it goes in either process.
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(good, parts));
    // The length is given because the text has NULs inside, and a string built from the bare
    // literal would end at the first: 2 + 2 + 5 + 6 + 6 + 6 = 27 bytes. The words are the same six
    // as before, with beta ahead of alpha.
    parts.raw[0] = std::string(",\0.\0beta\0alpha\0delta\0gamma\0", 27);
    qztest::WriteFile(path, JoinIndexFile(parts));
    // Per word: whether the file was loaded (and so refused) for it.
    auto loadedFor = [&](bool once) {
        std::vector<bool> loaded;
        for (const char* word : {"zeta", "omega", "kappa", "theta", "sigma", "alpha", "gamma"}) {
            ClearIndexCache();
            SetOneSearchProcess(once);
            const uint64_t loads = GetIndexCacheStats().loads;
            EXPECT_TRUE(hits({word}, false).empty()) << word;
            loaded.push_back(GetIndexCacheStats().loads != loads);
            // A refusal is on record exactly when the file was loaded: a word that was passed over
            // must not leave one behind.
            EXPECT_EQ(loaded.back(), IndexRefusal(path) != "") << word;
        }
        return loaded;
    };
    // Five words the file lacks come first and two it holds last. Which of the five a probe passes
    // over is left open; what is asked is that both modes agree word for word and that at least
    // one was passed over.
    const std::vector<bool> where = loadedFor(false);
    EXPECT_EQ(where, loadedFor(true));
    EXPECT_TRUE(where.back());                                             // a word it holds
    EXPECT_NE(where.end(), std::find(where.begin(), where.end(), false));  // some passed over
}

// The two ways of having nothing differ: a missing file gives no index at all, while a book
// without text gives a loaded index with no chunks. The log is captured after the missing file was
// asked for, so the check on errors covers the writing and loading of the empty book.
TEST_F(Reader, MissingFileAndEmptyBook) {
    EXPECT_EQ(nullptr, load(dir + "/none-11.qzx"));
    LogCapture log;
    auto empty = load(
        writeIndex(std::make_unique<TextPagesSource>(std::vector<TextPage>{}, 0), dir, "empty"));
    ASSERT_NE(nullptr, empty);
    EXPECT_TRUE(empty->chunks.empty());
    EXPECT_TRUE(log.matching("ERROR").empty());
}

// One way to damage the good file. apply is handed both forms, and joinParts says which one
// counts: when true, the bytes are built anew from parts and edits to bytes are lost; when false,
// edits to parts count only if apply copies them into bytes. check is a piece of the text the
// refusal must contain.
struct Damage {
    const char* name;
    std::function<void(std::string& bytes, IndexFileParts& parts)> apply;  // bytes, or parts
    bool joinParts;
    const char* check;
};

// The bytes of a literal, its embedded NULs included, without the closing one.
template <size_t N>
std::string bytesOf(const char (&text)[N]) {
    // N counts the NUL the compiler adds. bytesOf("zeta\0") has N = 6 and gives five bytes, the
    // word with its own ending NUL.
    return std::string(text, N - 1);
}

uint32_t field(const IndexFileParts& parts, size_t offset) {
    return parts.header.get(offset);
}

TEST_F(Reader, DamagedFilesAreRefusedWithTheirCheck) {
    // Messages number the sections from 1 and raw numbers them from 0, so "section 2 (postings)"
    // is raw[1]. Words, occurrences and chapters count from 0 in both. Each case should break one
    // rule and keep the ones checked earlier, or another check will speak first and the expected
    // text will not be found.
    const std::vector<Damage> damages{
        {"cut in the header", [](std::string& b, IndexFileParts&) { b.resize(100); }, false,
         "the header at offset 0 is cut short"},
        {"cut after the header", [](std::string& b, IndexFileParts&) { b.resize(512); }, false,
         "sections run to offset"},
        {"cut by one byte", [](std::string& b, IndexFileParts&) { b.pop_back(); }, false,
         "sections run to offset"},
        {"bytes after the end", [](std::string& b, IndexFileParts&) { b += "x"; }, false,
         "1 bytes follow the last chunk"},
        {"a checksum byte", [](std::string& b, IndexFileParts&) { b[8] ^= 1; }, false,
         "fails its checksum"},
        {"a byte under the checksum", [](std::string& b, IndexFileParts&) { b[40] ^= 1; }, false,
         "fails its checksum"},
        {"not an index", [](std::string& b, IndexFileParts&) { b[2] = 'Y'; }, false,
         "no index header at offset 0"},
        {"another version",
         [](std::string& b, IndexFileParts& p) {
             p.header.set(DataSet::kVersion, 12);
             // Sealed again so that the checksum holds and the refusal comes from the version
             // itself.
             Reseal(p.header);
             b.replace(0, 512, reinterpret_cast<char*>(p.header.bytes), 512);
         },
         false, "format version 12"},
        {"sizes and total disagree",
         [](std::string& b, IndexFileParts& p) {
             // The header is not sealed again here, unlike in the cases around it; the refusal
             // must name the sizes all the same.
             p.header.set(DataSet::kSectionTotal, p.header.get(DataSet::kSectionTotal) + 1);
             b.replace(0, 512, reinterpret_cast<char*>(p.header.bytes), 512);
         },
         false, "section sizes add up to"},
        {"a chain that would loop in 32 bits",
         [](std::string& b, IndexFileParts& p) {
             // The next header would sit 4 GiB on: offset 0 again in 32-bit arithmetic.
             uint32_t total = p.header.get(DataSet::kSectionTotal);
             // The chapters section grows by just what the total grows by, so the sizes still add
             // up and the sum check lets the header through. The sections then end at 512 +
             // 4294966784 = 4294967296, the offset the refusal must name without wrapping to 0.
             p.header.set(DataSet::kChaptersSize,
                          p.header.get(DataSet::kChaptersSize) + (0xFFFFFE00u - total));
             p.header.set(DataSet::kSectionTotal, 0xFFFFFE00u);
             p.header.setLastChunk(false);
             Reseal(p.header);
             b.replace(0, 512, reinterpret_cast<char*>(p.header.bytes), 512);
         },
         false, "sections run to offset 4294967296"},
        {"a chain without its last chunk",
         [](std::string& b, IndexFileParts& p) {
             // With the mark gone the reader looks for another header where the file ends, and
             // finds no bytes there.
             p.header.setLastChunk(false);
             Reseal(p.header);
             b.replace(0, 512, reinterpret_cast<char*>(p.header.bytes), 512);
         },
         false, "is cut short"},
        {"sections elsewhere",
         [](std::string& b, IndexFileParts& p) {
             p.header.set(DataSet::kFirstSectionOffset, 0);
             Reseal(p.header);
             b.replace(0, 512, reinterpret_cast<char*>(p.header.bytes), 512);
         },
         false, "puts its sections at 0"},
        {"a broken stream",
         [](std::string& b, IndexFileParts& p) {
             // The postings start after the header and the stored words; the byte changed is the
             // fourth of their stream. The sizes and the header stay right, so the fault shows
             // when the section is inflated.
             b[512 + field(p, DataSet::kWordsSize) + 3] ^= 0x55;
         },
         false, "section 2 (postings)"},
        {"unsorted words",
         [](std::string&, IndexFileParts& p) {
             p.raw[0] = bytesOf(",\0.\0beta\0alpha\0delta\0gamma\0");
         },
         true, "word 3 is not after the word before it"},
        {"a word twice",
         [](std::string&, IndexFileParts& p) {
             // Equal neighbours are refused too: the order has to be strictly ascending, and word
             // 3 repeats word 2.
             p.raw[0] = bytesOf(",\0.\0alpha\0alpha\0delta\0gamma\0");
         },
         true, "word 3 is not after the word before it"},
        {"fewer words than counted",
         [](std::string&, IndexFileParts& p) { p.raw[0] = bytesOf(",\0.\0alpha\0beta\0delta\0"); },
         true, "holds 5 words instead of 6"},
        {"more words than counted",
         [](std::string&, IndexFileParts& p) { p.raw[0] += bytesOf("zeta\0"); }, true,
         "holds more than 6 words"},
        {"an unended word", [](std::string&, IndexFileParts& p) { p.raw[0].pop_back(); }, true,
         "does not end a word"},
        {"a posting past the occurrences",
         [](std::string&, IndexFileParts& p) {
             auto v = Words32(p.raw[1]);
             // The last number of the section is gamma's one occurrence. 8 is the smallest value
             // that is out of range, so this tests the bound itself.
             v.back() = 8;  // gamma stands at 2; 8 is past the eight occurrences
             p.raw[1] = Bytes32(v);
         },
         true, "word 5 stands at occurrence 8 of 8"},
        {"a missing occurrence",
         [](std::string&, IndexFileParts& p) {
             // "," at 5 listed under no word.
             p.raw[1] = Bytes32({0, 1, 7, 2, 0, 4, 2, 1, 6, 1, 3, 1, 2});
         },
         true, "section 2 (postings) ends early"},
        {"an occurrence twice",
         [](std::string&, IndexFileParts& p) {
             // "," is moved from 5 to 6, where beta already stands. The section keeps its 14
             // numbers, so its length gives nothing away and the double listing has to be noticed
             // by itself.
             p.raw[1] = Bytes32({1, 6, 1, 7, 2, 0, 4, 2, 1, 6, 1, 3, 1, 2});
         },
         true, "occurrence 6 is listed twice"},
        {"postings out of order",
         [](std::string&, IndexFileParts& p) {
             p.raw[1] = Bytes32({1, 5, 1, 7, 2, 4, 0, 2, 1, 6, 1, 3, 1, 2});
         },
         true, "the postings of word 2 are not ascending"},
        {"a count past the section",
         [](std::string&, IndexFileParts& p) {
             // gamma claims three occurrences with a single number left in the section.
             p.raw[1] = Bytes32({1, 5, 1, 7, 2, 0, 4, 2, 1, 6, 1, 3, 3, 2});
         },
         true, "the postings of word 5 run past their section"},
        {"a short section",
         [](std::string&, IndexFileParts& p) { p.raw[2].resize(p.raw[2].size() - 24); }, true,
         "section 3 (positions) ends early"},
        {"a long section",
         [](std::string&, IndexFileParts& p) { p.raw[2] += std::string(24, 'x'); }, true,
         "section 3 (positions) inflates beyond its size"},
        {"a bomb", [](std::string&, IndexFileParts& p) { p.raw[5] = std::string(16 << 20, '\0'); },
         true, "section 6 (chapters) inflates beyond its size"},
        {"a size claimed beyond any stream",
         [](std::string&, IndexFileParts& p) { p.header.set(DataSet::kOccurrenceCount, 1 << 30); },
         true, "section 2 (postings) claims"},
        {"a word count no section could hold",
         [](std::string&, IndexFileParts& p) { p.header.set(DataSet::kWordCount, 0xFFFFFFFFu); },
         true, "the word count 4294967295 is more than the"},
        {"page names miscounted",
         [](std::string&, IndexFileParts& p) { p.header.set(DataSet::kPageNameCount, 4); }, true,
         "section 4 (page names) holds 3 names instead of 4"},
        {"chapter names unended", [](std::string&, IndexFileParts& p) { p.raw[4] += "x"; }, true,
         "section 5 (chapter names) does not end its last name"},
        {"a chapter past the names",
         [](std::string&, IndexFileParts& p) {
             auto v = Words32(p.raw[5]);
             // Two chapter names allow the numbers 0 and 1, so 2 is the first one out of range.
             v[3] = 2;
             p.raw[5] = Bytes32(v);
         },
         true, "occurrence 3 is in chapter 2 of 2"},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        IndexFileParts parts;
        ASSERT_TRUE(SplitIndexFile(good, parts));
        std::string bytes = good;
        damage.apply(bytes, parts);
        // For the cases that edit parts, the stored sections are built again from raw, replacing
        // the copy of the good bytes.
        if (damage.joinParts)
            bytes = JoinIndexFile(parts);
        const std::string path = dir + "/damaged-11.qzx";
        // The good file first, whose words and postings a query keeps; the damaged one then
        // takes its place by rename, as the writer puts files in place.
        qztest::WriteFile(path, good);
        {
            std::vector<Result> results;
            unsigned long count = 0;
            // The query makes the cache keep the good file's words and postings under this very
            // path, which the damaged file is about to take over.
            ASSERT_TRUE(DocumentSearch("x", path, nullptr).Query({"alpha"}, false, results, count));
            ASSERT_EQ(1u, results.size());
        }
        ASSERT_GT(GetIndexCacheStats().keptFiles, 0u);
        qztest::WriteFile(path + ".new", bytes);
        ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
        // Taken before the damaged file is first read, so that a single answer from what was kept
        // of the good file would show at the end of the turn.
        const uint64_t keptHits = GetIndexCacheStats().keptHits;
        LogCapture log;
        SetOneSearchProcess(true);
        // The windows of a version no load passed are read only when it passes every check a
        // whole load makes, here of sections beyond the windows too; the load still says why.
        std::vector<std::shared_ptr<const DictionaryData>> windows;
        const uint64_t loads = GetIndexCacheStats().loads;
        // The span {0, 1} is small on purpose: most of the damage lies outside it, and the read
        // must refuse the file nevertheless.
        EXPECT_FALSE(ReadWindows(path, versionOf(path), 0, {{0, 1}}, windows));
        EXPECT_TRUE(windows.empty());
        // Asked again, since a check that failed must not leave the version counted as passed.
        EXPECT_FALSE(ReadWindows(path, versionOf(path), 0, {{0, 1}}, windows));
        EXPECT_EQ(loads, GetIndexCacheStats().loads);
        SetOneSearchProcess(false);
        // The same file through the checked read, in a process that keeps what it reads. Neither
        // way may count as a load.
        EXPECT_FALSE(ReadWindowsChecked(path, versionOf(path), 0, {{0, 1}}, windows));
        EXPECT_TRUE(windows.empty());
        EXPECT_EQ(loads, GetIndexCacheStats().loads);
        EXPECT_EQ(nullptr, load(path));
        EXPECT_EQ(nullptr, load(path));  // the same version: refused without another line
        // The capture has been running since before the window reads, so the single line allowed
        // here covers them as well as both loads.
        auto lines = log.matching("ERROR");
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(0u, lines[0].find("ERROR [INDEXER] Index file " + path + " is refused: "))
            << lines[0];
        EXPECT_NE(std::string::npos, lines[0].find(damage.check)) << lines[0];
        // A word query reads only words and postings; what it finds of a refused file has no
        // text and says it cannot be read.
        for (const char* word : {"alpha", "beta", "gamma", "delta"}) {
            DocumentSearch search("x", path, nullptr);
            std::vector<Result> results;
            unsigned long count = 0;
            // The query itself succeeds, and it may return hits when the words and postings are
            // sound. Such a hit must admit that it is unreadable and give an empty excerpt, not
            // text from a refused file.
            EXPECT_TRUE(search.Query({word}, false, results, count));
            for (const Result& result : results) {
                EXPECT_FALSE(result.readable());
                EXPECT_EQ(L"", result.excerpt());
            }
        }
        EXPECT_EQ(1u, log.matching("ERROR").size());
        // Nothing kept of the good file stood for the damaged one.
        EXPECT_EQ(keptHits, GetIndexCacheStats().keptHits);
        unlink(path.c_str());
    }
}

// An abort is neither a failure nor a load: the result is null, the load count stays, and no
// reason is given.
TEST_F(Reader, AbortBeforeALoad) {
    QzIndexSearch search;
    search.m_aborted = true;
    const uint64_t loads = GetIndexCacheStats().loads;
    EXPECT_EQ(nullptr, load(dir + "/1-11.qzx", &search));
    EXPECT_EQ(loads, GetIndexCacheStats().loads);
    DocumentSearch document("1", dir + "/1-11.qzx", &search);
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(good, parts));
    DictionaryData data;
    std::string failure;
    // Called with -1 for the file, so there is nothing it could read. The failure text staying
    // empty shows that the abort was noticed first; otherwise a caller would take it for a damaged
    // file.
    EXPECT_FALSE(document.LoadDictionaryData(-1, parts.header, data, failure));
    EXPECT_EQ("", failure);
}

// Follows one path through the cache by its counters, taken as differences from the start because
// other tests in the process have moved them already.
TEST_F(Reader, LoadedFilesStayUntilTheyChange) {
    const std::string path = dir + "/1-11.qzx";
    const IndexCacheStats start = GetIndexCacheStats();
    auto loads = [&start] { return GetIndexCacheStats().loads - start.loads; };
    auto first = load(path);
    ASSERT_NE(nullptr, first);
    // The same object comes back, not an equal copy: one load, and one hit for the second call.
    EXPECT_EQ(first, load(path));
    EXPECT_EQ(1u, loads());
    EXPECT_EQ(1u, GetIndexCacheStats().hits - start.hits);

    // A new file renamed into place is read again.
    auto bigger = std::make_unique<TextPagesSource>(std::vector<TextPage>{{0, "alpha omega"}}, 1);
    std::string other = writeIndex(std::move(bigger), qztest::MakeTempDir("other"), "1");
    ASSERT_EQ(0, rename(other.c_str(), path.c_str()));
    auto second = load(path);
    ASSERT_NE(nullptr, second);
    // first still holds the old index, so its memory cannot have been reused and different
    // pointers do mean different loads. The old object stays usable for whoever holds it.
    EXPECT_NE(first, second);
    EXPECT_EQ(2u, second->chunks[0]->wordCount());
    EXPECT_EQ(2u, loads());
    // The new version takes the place of the old one in the cache and is not kept beside it.
    EXPECT_EQ(1u, GetIndexCacheStats().files);

    // Beyond the byte limit the least recently used file goes.
    std::string another = writeIndex(smallBook(), dir, "2");
    const size_t limit = IndexCacheLimit();
    // Room for the file now loaded and one byte more, so another cannot stay next to it.
    SetIndexCacheLimit(second->bytes + 1);
    ASSERT_NE(nullptr, load(another));
    EXPECT_EQ(1u, GetIndexCacheStats().files);
    ASSERT_NE(nullptr, load(path));
    // The four loads are the first file, its replacement, the other book, and the replacement
    // again after it had to make room.
    EXPECT_EQ(4u, loads());
    // The fixture does not reset the limit, so the test puts it back for those that follow.
    SetIndexCacheLimit(limit);
}

// A file some seconds past its last change whose asked postings are all kept is answered on
// the probe's look at it alone, without opening it; every way of changing the file is still
// seen by that look, none answered from what was kept of the version before.
TEST_F(Reader, SettledFilesAnswerUnopenedUntilTheyChange) {
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(good, parts));
    // In the raw words alpha comes after ",", NUL, "." and NUL, so it is at 4, and the byte
    // changed below is the one at kHeaderSize + 4 in the file.
    const size_t alpha = parts.raw[0].find("alpha");
    ASSERT_NE(std::string::npos, alpha);
    const off_t words = static_cast<off_t>(kHeaderSize + alpha);
    const std::string other =
        writeIndex(std::make_unique<TextPagesSource>(std::vector<TextPage>{{0, "omega"}}, 1),
                   qztest::MakeTempDir("settled-other"), "9");
    struct Change {
        const char* name;
        std::function<void(const std::string&)> apply;
    };
    const std::vector<Change> changes = {
        {"rewritten in place, its times put back",
         [&](const std::string& path) {
             struct stat before;
             ASSERT_EQ(0, ::stat(path.c_str(), &before));
             // The first letter of the stored word "alpha" made another.
             int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             char byte = 0;
             const bool changed = ::pread(fd, &byte, 1, words) == 1 &&
                                  (byte = static_cast<char>(byte ^ 0x01), true) &&
                                  ::pwrite(fd, &byte, 1, words) == 1;
             ::close(fd);
             ASSERT_TRUE(changed);
             // Size, inode and modification time are now what they were. The change time is the
             // trace left, as utimensat cannot set it and moves it itself, so a look that compared
             // the modification time alone would miss this rewrite.
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
         }},
        {"replaced by rename",
         [&](const std::string& path) {
             // The file put in place is a sound index that holds just omega, so a hit for alpha
             // could come only from what was kept of the old one.
             qztest::WriteFile(path + ".new", qztest::ReadFile(other));
             ASSERT_EQ(0, ::rename((path + ".new").c_str(), path.c_str()));
         }},
        {"truncated", [&](const std::string& path) { ASSERT_EQ(0, ::truncate(path.c_str(), 40)); }},
        {"removed", [&](const std::string& path) { ASSERT_EQ(0, ::unlink(path.c_str())); }},
    };
    std::vector<std::string> paths;
    // One file for each change, all written before the wait, so that the test sleeps once and not
    // once per change.
    for (size_t i = 0; i < changes.size(); ++i) {
        paths.push_back(dir + "/settled" + std::to_string(i) + "-11.qzx");
        qztest::WriteFile(paths.back(), good);
    }
    // Waited out once for all of them: the files' change times must lie well in the past.
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    // Counts the hits that can be shown. The query must succeed in every state, even with the file
    // removed, so a change shows as no readable hit and not as an error.
    auto readable = [](const std::string& path) {
        std::vector<Result> results;
        unsigned long count = 0;
        EXPECT_TRUE(DocumentSearch("x", path, nullptr).Query({"alpha"}, false, results, count));
        size_t shown = 0;
        for (const Result& result : results) shown += result.readable() ? 1 : 0;
        return shown;
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(changes[i].name);
        const std::string& path = paths[i];
        // The first query opens the file and keeps the postings of alpha. The second is answered
        // without opening it, which the counter shows by going up by one.
        ASSERT_EQ(1u, readable(path));
        const uint64_t unopened = GetIndexCacheStats().unopened;
        ASSERT_EQ(1u, readable(path));
        ASSERT_EQ(unopened + 1, GetIndexCacheStats().unopened);
        changes[i].apply(path);
        EXPECT_EQ(0u, readable(path));
        // The counter stands still, so the empty answer came from looking into the changed file
        // and not from what was kept. The second round makes sure that the changed version does
        // not start to be answered unopened either.
        EXPECT_EQ(unopened + 1, GetIndexCacheStats().unopened);
        EXPECT_EQ(0u, readable(path));
        EXPECT_EQ(unopened + 1, GetIndexCacheStats().unopened);
    }
}

// Puts the same chunk in a file twice, so the windows and contents of one can be held against the
// other.
TEST_F(Reader, ChainOfTwoChunks) {
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(good, parts));
    std::string firstChunk = good;
    DataSet header = parts.header;
    // Without the last-chunk mark the reader goes on to the header that follows. The header has to
    // be sealed again after the edit or its checksum would refuse the file.
    header.setLastChunk(false);
    Reseal(header);
    firstChunk.replace(0, 512, reinterpret_cast<char*>(header.bytes), 512);
    DataSet second = parts.header;
    // Section offsets count from the start of the file, not of the chunk: the second chunk's
    // sections begin after the whole first chunk and the second header.
    second.set(DataSet::kFirstSectionOffset, static_cast<uint32_t>(good.size() + 512));
    Reseal(second);
    std::string secondChunk = good;
    secondChunk.replace(0, 512, reinterpret_cast<char*>(second.bytes), 512);
    const std::string path = dir + "/two-11.qzx";
    qztest::WriteFile(path, firstChunk + secondChunk);
    // Windows of either chunk, nothing loaded before: the same as the one chunk's.
    SetOneSearchProcess(true);
    std::vector<std::shared_ptr<const DictionaryData>> windows, again;
    const uint64_t loads = GetIndexCacheStats().loads;
    // Chunk 1 is asked for first, so its windows are read while no part of the file has passed
    // yet.
    ASSERT_TRUE(ReadWindows(path, versionOf(path), 1, {{2, 5}}, windows));
    ASSERT_TRUE(ReadWindows(path, versionOf(path), 0, {{2, 5}}, again));
    EXPECT_EQ(loads, GetIndexCacheStats().loads);
    ASSERT_EQ(1u, windows.size());
    EXPECT_EQ(windows[0]->m_occurrenceWords, again[0]->m_occurrenceWords);
    EXPECT_EQ(windows[0]->m_wideText, again[0]->m_wideText);
    EXPECT_EQ(windows[0]->m_occurrenceChapters, again[0]->m_occurrenceChapters);
    auto loaded = load(path);
    ASSERT_NE(nullptr, loaded);
    EXPECT_EQ(2u, loaded->chunks.size());

    // The other chunk damaged (a chapter past the names, an occurrence listed twice, positions
    // cut): a whole load refuses the file, and so do the windows of the sound chunk until a
    // load passes; read alone, they do not look at the other chunk.
    const std::vector<std::function<void(IndexFileParts&)>> damages{
        [](IndexFileParts& p) {
            std::vector<uint32_t> v = Words32(p.raw[5]);
            // Occurrence 6 is put in chapter 5 of two. The fault is in the second chunk, while the
            // windows below are asked of the first.
            v[6] = 5;
            p.raw[5] = Bytes32(v);
        },
        [](IndexFileParts& p) {
            p.raw[1] = Bytes32({1, 6, 1, 7, 2, 0, 4, 2, 1, 6, 1, 3, 1, 2});
        },
        [](IndexFileParts& p) { p.raw[2].resize(p.raw[2].size() - 24); },
    };
    for (size_t d = 0; d < damages.size(); ++d) {
        SCOPED_TRACE(d);
        // Starts over for each damage, so no version counts as passed when its windows are read.
        ClearIndexCache();
        IndexFileParts damaged = parts;
        damages[d](damaged);
        std::string bad = JoinIndexFile(damaged);
        DataSet last = damaged.header;
        // The header is taken from the joined bytes and not from damaged.header, so that it has
        // the section sizes as they were written after the damage. Then its offset is moved behind
        // the first chunk, as for the sound pair.
        std::memcpy(last.bytes, bad.data(), 512);
        last.set(DataSet::kFirstSectionOffset, static_cast<uint32_t>(good.size() + 512));
        Reseal(last);
        bad.replace(0, 512, reinterpret_cast<char*>(last.bytes), 512);
        const std::string file = dir + "/" + IndexFileName("two" + std::to_string(d));
        qztest::WriteFile(file, firstChunk + bad);
        const IndexFileKey key = versionOf(file);
        EXPECT_FALSE(ReadWindows(file, key, 0, {{2, 5}}, windows));
        EXPECT_FALSE(ReadWindowsChecked(file, key, 0, {{2, 5}}, windows));
        // The same span of the same chunk succeeds here, which shows that the two refusals above
        // come from the second chunk and not from the span.
        EXPECT_TRUE(ReadWindowsAlone(file, key, 0, {{2, 5}}, windows));
        std::string failure;
        EXPECT_EQ(nullptr, DocumentSearch("x", file, nullptr).Load(&failure));
        EXPECT_FALSE(failure.empty());
        // After the refused load the answer stays the same: having been loaded is not enough, the
        // version must have passed.
        EXPECT_FALSE(ReadWindows(file, key, 0, {{2, 5}}, windows));
    }
}

}  // namespace
