// The index writer on scripted books: the bytes of small books, text units, chapters, the EAN
// field, cancelling, failing writes and byte-identical rebuilds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "ChapterLookup.h"
#include "IndexTestSupport.h"
#include "InflatePoint.h"
#include "KitBookSource.h"
#include "QzIndex.h"
#include "RmsdkDocument.h"
#include "TestSupport.h"
#include "TextPagesSource.h"
#include "VersionRecord.h"

using namespace QzIndexer;
using namespace indextest;

namespace {

// Builds the index of the source into a temporary folder and answers the file's bytes.
struct Built {
    bool ok = false;
    std::string bytes;
    std::vector<std::string> statuses;
    std::string failure;
    double page = 0, pages = 0;  // the walk's progress at its end
    bool chaptersAhead = false;  // each unit's chapter kept as the walk found it
};

Built build(std::unique_ptr<IndexSource> source, const std::string& ean = "9780000000001",
            unsigned threads = 0, std::string path = std::string()) {
    Built out;
    RmsdkDocument writer;
    writer.setWorkerThreads(threads);
    // The writer takes the book when it asks for it, once.
    IndexSource* book = source.release();
    bool taken = false;
    writer.setSourceOpener([book, &taken](const std::string&) {
        taken = true;
        return std::unique_ptr<IndexSource>(book);
    });
    writer.setStatusCallback([&out](IndexerStatus status, const std::string& param) {
        out.statuses.push_back(std::to_string(status) + " " + param);
    });
    if (path.empty())
        path = qztest::MakeTempDir("index") + "/book-11.qzx";
    out.ok = writer.createIndex(path, ean);
    out.failure = writer.failure();
    writer.progress(out.page, out.pages);
    out.chaptersAhead = writer.lastReport().chaptersAhead;
    if (!taken)
        delete book;
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        out.bytes = qztest::ReadFile(path);
    return out;
}

std::unique_ptr<TextPagesSource> pages(std::vector<std::string> texts) {
    std::vector<TextPage> list;
    for (size_t i = 0; i < texts.size(); ++i)
        list.push_back(TextPage{static_cast<uint32_t>(i), texts[i]});
    return std::make_unique<TextPagesSource>(std::move(list), static_cast<uint32_t>(texts.size()));
}

std::vector<std::string> unitsOf(const std::string& text) {
    TextPagesSource source({TextPage{0, text}}, 1);
    std::vector<std::string> units;
    std::string unit;
    dpdoc::PagePosition before;
    while (source.NextUnit(unit, before)) units.push_back(unit);
    return units;
}

TEST(Writer, HelloWorldGivesTheDictionaryPostingsAndHeader) {
    LogCapture log;
    Built built = build(pages({"Hello, world. Hello!"}));
    ASSERT_TRUE(built.ok);
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(built.bytes, parts));
    EXPECT_EQ((std::vector<std::string>{"!", ",", ".", "Hello", "world"}), Strings(parts.raw[0]));
    // ! at 5, "," at 1, "." at 3, Hello at 0 and 4, world at 2.
    EXPECT_EQ((std::vector<uint32_t>{1, 5, 1, 1, 1, 3, 2, 0, 4, 1, 2}), Words32(parts.raw[1]));
    EXPECT_EQ(6u * 24, parts.raw[2].size());
    EXPECT_EQ((std::vector<std::string>{"1"}), Strings(parts.raw[3]));
    EXPECT_EQ("", parts.raw[4]);
    EXPECT_EQ(std::vector<uint32_t>(6, kNoChapter), Words32(parts.raw[5]));

    const DataSet& h = parts.header;
    EXPECT_EQ(0, std::memcmp(h.bytes, "QZX\0", 4));
    EXPECT_EQ(11u, h.get(DataSet::kVersion));
    EXPECT_EQ(h.computeChecksum(), h.get(DataSet::kChecksum));
    EXPECT_EQ(512u, h.get(DataSet::kFirstSectionOffset));
    EXPECT_EQ(built.bytes.size() - 512, h.get(DataSet::kSectionTotal));
    EXPECT_EQ(0u, h.get(DataSet::kFirstOccurrence));
    EXPECT_EQ(5u, h.get(DataSet::kLastOccurrence));
    EXPECT_EQ(1, h.bytes[DataSet::kLastChunk]);
    EXPECT_EQ(1u, h.get(DataSet::kDocumentType));
    EXPECT_EQ("9780000000001", h.ean());
    EXPECT_EQ(5u, h.get(DataSet::kWordCount));
    EXPECT_EQ(18u, h.get(DataSet::kWordsSize));
    EXPECT_EQ(6u, h.get(DataSet::kOccurrenceCount));
    EXPECT_EQ(1u, h.get(DataSet::kPageNameCount));
    EXPECT_EQ(0u, h.get(DataSet::kChapterNameCount));
    for (size_t at = 0x14C; at < 512; ++at) ASSERT_EQ(0, h.bytes[at]) << at;
    for (size_t at : {3u, 29u, 30u, 31u}) EXPECT_EQ(0, h.bytes[at]);

    // Positions: the kit's page model, each unit at the place after the one before it.
    dpdoc::PagePosition first, second;
    std::memcpy(&first, parts.raw[2].data(), 24);
    std::memcpy(&second, parts.raw[2].data() + 24, 24);
    EXPECT_EQ(0.0, first.p);
    EXPECT_EQ(1ull << 32, first.sp1);
    EXPECT_DOUBLE_EQ(5.0 / 19.0, second.p);  // after "Hello": 5 of 18 characters
    EXPECT_EQ((1ull << 32) | 5, second.sp1);
    EXPECT_EQ(0u, second.sp2);

    EXPECT_EQ((std::vector<std::string>{"3 9780000000001"}), built.statuses);
    auto lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("SUCC [INDEXER] Indexing EAN 9780000000001", lines[0]);
    EXPECT_EQ(
        "SUCC [INDEXER] Indexing for EAN 9780000000001 (6 words) took 0 seconds - 0 words "
        "per sec",
        lines[1]);
}

TEST(Writer, TheWordsAAndBAsTheFormatShowsThem) {
    Built built = build(pages({"a b a"}));
    ASSERT_TRUE(built.ok);
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(built.bytes, parts));
    EXPECT_EQ("61 00 62 00", Hex(parts.raw[0]));
    EXPECT_EQ("37 71 55 4C", Hex(parts.stored[0]));
    EXPECT_EQ((std::vector<uint32_t>{2, 0, 2, 1, 1}), Words32(parts.raw[1]));
}

TEST(Writer, TextUnits) {
    struct Case {
        const char* text;
        std::vector<std::string> units;
    } cases[] = {
        {"well-known", {"well", "-", "known"}},
        {"don't", {"don", "'", "t"}},
        {"A1 2011", {"A", "1", "2011"}},
        {"co\xC2\xADoperate", {"cooperate"}},
        {"The the", {"The", "the"}},
        {"caf\xC3\xA9 \xCE\xB1\xCE\xB2", {"caf\xC3\xA9", "\xCE\xB1\xCE\xB2"}},
        {"a\xC2\xA0"
         "b",
         {"a", "\xC2\xA0", "b"}},
        {"  \n\t ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.units, unitsOf(c.text)) << c.text;
    // Case is kept: The and the are two dictionary entries.
    Built built = build(pages({"The the"}));
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(built.bytes, parts));
    EXPECT_EQ((std::vector<std::string>{"The", "the"}), Strings(parts.raw[0]));
}

// Units of every length up to 17 that differ from each other in one byte only, first, last or
// in the middle: the dictionary tells each apart, whatever part of its first eight bytes or of
// its tail the difference falls in, and counts each occurrence.
TEST(Writer, UnitsThatDifferInOneByteAreKeptApart) {
    std::map<std::string, uint32_t> counts;
    std::string text;
    for (size_t length = 1; length <= 17; ++length) {
        for (size_t at : {size_t(0), length / 2, length - 1}) {
            std::string unit(length, 'x');
            unit[at] = 'y';
            for (const std::string& word : {std::string(length, 'x'), unit}) {
                counts[word] += 2;
                text += word + " " + word + " ";
            }
        }
    }
    // Byte order past the first eight bytes and beyond ASCII.
    for (const char* word : {"abcdefgh", "abcdefghi", "abcdefgha", "caf", "cafe", "caf\xC3\xA9",
                             "\xC3\xA9t\xC3\xA9", "\xCE\xB1\xCE\xB2"}) {
        counts[word] += 1;
        text += std::string(word) + " ";
    }
    Built built = build(pages({text}));
    ASSERT_TRUE(built.ok);
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(built.bytes, parts));
    std::vector<std::string> words;
    for (const auto& entry : counts) words.push_back(entry.first);
    EXPECT_EQ(words, Strings(parts.raw[0]));
    // Per unit in byte order its count, then that many occurrences.
    const std::vector<uint32_t> postings = Words32(parts.raw[1]);
    size_t at = 0;
    for (const auto& entry : counts) {
        ASSERT_LT(at, postings.size());
        EXPECT_EQ(entry.second, postings[at]) << entry.first;
        at += 1 + postings[at];
    }
    EXPECT_EQ(postings.size(), at);
}

// Units far longer than any word, each alone past what a batch of units holds, and short
// units of every length up to and past the eight bytes a lookup reads at once.
TEST(Writer, VeryLongAndShortUnitsAreNumberedWhole) {
    const std::string x(700000, 'x'), y(1500000, 'y');
    std::vector<std::string> texts{"a " + x + " b", "c " + y + " a", x + "x " + x};
    std::string shortUnits;
    for (size_t n = 1; n <= 17; ++n) shortUnits += std::string(n, 'k') + " " + x + " ";
    texts.push_back(shortUnits);
    for (unsigned threads : {0u, 2u}) {
        Built built = build(pages(texts), "9", threads);
        ASSERT_TRUE(built.ok) << threads;
        IndexFileParts parts;
        ASSERT_TRUE(SplitIndexFile(built.bytes, parts));
        std::vector<std::string> words{"a", "b", "c"};
        for (size_t n = 1; n <= 17; ++n) words.push_back(std::string(n, 'k'));
        words.insert(words.end(), {x, x + "x", y});
        const std::vector<std::string> stored = Strings(parts.raw[0]);
        EXPECT_TRUE(words == stored) << threads << " threads: " << stored.size() << " words";
        // x at 1, 7 and 9 + 2n: its count and occurrences follow the 20 units before it.
        const std::vector<uint32_t> postings = Words32(parts.raw[1]);
        std::vector<uint32_t> xAt{1, 7};
        for (uint32_t n = 0; n < 17; ++n) xAt.push_back(9 + 2 * n);
        size_t at = 0;
        for (int w = 0; w < 20; ++w) at += 1 + postings.at(at);
        ASSERT_EQ(xAt.size(), postings.at(at)) << threads;
        EXPECT_EQ(xAt, std::vector<uint32_t>(postings.begin() + at + 1,
                                             postings.begin() + at + 1 + xAt.size()));
    }
}

// A unit longer than any a book should hold is cut, like one at a NUL, and the book indexed.
TEST(Writer, AnOversizedUnitIsCut) {
    const std::string huge(QzIndex::kMaxUnitBytes + 5, 'z');
    auto source = pages({"before " + huge + " after"});
    Built built = build(std::move(source), "10");
    ASSERT_TRUE(built.ok);
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(built.bytes, parts));
    const std::vector<std::string> words = Strings(parts.raw[0]);
    ASSERT_EQ(3u, words.size());
    EXPECT_EQ("after", words[0]);
    EXPECT_EQ("before", words[1]);
    EXPECT_TRUE(words[2] == huge.substr(0, QzIndex::kMaxUnitBytes)) << words[2].size();
    EXPECT_EQ(3u, parts.header.get(DataSet::kOccurrenceCount));
}

// A book that gives the units it is made with, as they are (NULs and all), on one page.
class UnitsSource : public IndexSource {
  public:
    explicit UnitsSource(std::vector<std::string> units) : m_units(std::move(units)) {}
    bool IsReflowable() override { return true; }
    void GetChapterAndPageNames(std::vector<std::string>&, std::vector<std::string>&) override {}
    void GetChapterPositions(std::vector<dpdoc::PagePosition>&) override {}
    bool NextUnit(std::string& unit, dpdoc::PagePosition& before) override {
        if (m_next == m_units.size())
            return false;
        before = dpdoc::PagePosition{0.0, m_next, 0};
        unit = m_units[m_next++];
        return true;
    }

  private:
    std::vector<std::string> m_units;
    size_t m_next = 0;
};

// Every unit's occurrences, whatever the numbering's batches and the blocks its numbers go to:
// long units end batches at their bytes rather than their count, so batches, runs of lookups and
// blocks of numbers end at places apart from one another; single bytes, short and long units
// mixed at random.
TEST(Writer, EveryOccurrenceIsPostedAcrossBatchesAndBlocks) {
    std::mt19937 random(29);
    std::vector<std::string> vocabulary;
    for (size_t k = 0; k < 2000; ++k) {
        const size_t length = k < 60 ? 1 : k % 3 == 0 ? 300 + random() % 400 : 2 + random() % 14;
        std::string unit;
        for (size_t i = 0; i < length; ++i) unit += static_cast<char>('!' + random() % 90);
        vocabulary.push_back(unit);
    }
    std::vector<std::string> units;
    std::map<std::string, std::vector<uint32_t>> expected;
    for (uint32_t k = 0; k < 150000; ++k) {
        const uint32_t r = random();
        const std::string& unit = vocabulary[r % 3 == 0 ? r % 60 : r % vocabulary.size()];
        units.push_back(unit);
        expected[unit].push_back(k);
    }
    std::vector<std::string> words;
    std::vector<uint32_t> postings;
    for (const auto& entry : expected) {
        words.push_back(entry.first);
        postings.push_back(static_cast<uint32_t>(entry.second.size()));
        postings.insert(postings.end(), entry.second.begin(), entry.second.end());
    }
    for (unsigned threads : {0u, 3u}) {
        Built built = build(std::make_unique<UnitsSource>(units), "13", threads);
        ASSERT_TRUE(built.ok) << threads;
        IndexFileParts parts;
        ASSERT_TRUE(SplitIndexFile(built.bytes, parts));
        EXPECT_TRUE(words == Strings(parts.raw[0])) << threads << " threads";
        EXPECT_TRUE(postings == Words32(parts.raw[1])) << threads << " threads";
    }
}

// A unit is cut at its first NUL wherever it falls: in the first eight bytes, in the last eight
// of a unit up to 16 bytes, or far into a long one, a NUL alone or followed by others.
TEST(Writer, UnitsAreCutAtTheirFirstNul) {
    std::vector<std::string> units;
    for (size_t length = 1; length <= 40; ++length) {
        for (size_t at = 0; at < length; ++at) {
            std::string unit(length, 'a');
            for (size_t k = 0; k < length; ++k)
                unit[k] = static_cast<char>('a' + (k + length) % 26);
            unit[at] = '\0';
            units.push_back(unit);
            if (at + 2 < length) {
                unit[at + 2] = '\0';  // a second NUL after the first
                units.push_back(unit);
            }
        }
        units.push_back(std::string(length, 'q'));  // and none
    }
    std::string longer(5000, 'L');
    longer[4321] = '\0';
    units.push_back(longer);
    std::map<std::string, uint32_t> counts;
    for (const std::string& unit : units) ++counts[unit.substr(0, unit.find('\0'))];
    for (unsigned threads : {0u, 2u}) {
        Built built = build(std::make_unique<UnitsSource>(units), "11", threads);
        ASSERT_TRUE(built.ok) << threads;
        IndexFileParts parts;
        ASSERT_TRUE(SplitIndexFile(built.bytes, parts));
        std::vector<std::string> words;
        for (const auto& entry : counts) words.push_back(entry.first);
        EXPECT_TRUE(words == Strings(parts.raw[0])) << threads;
        EXPECT_EQ(units.size(), parts.header.get(DataSet::kOccurrenceCount)) << threads;
        const std::vector<uint32_t> postings = Words32(parts.raw[1]);
        size_t at = 0;
        for (const auto& entry : counts) {
            ASSERT_LT(at, postings.size()) << threads;
            EXPECT_EQ(entry.second, postings[at]) << threads << " " << entry.first;
            at += 1 + postings[at];
        }
        EXPECT_EQ(postings.size(), at) << threads;
    }
}

// A book that gives its own bytes: each unit of up to eight bytes at the start of a buffer of
// just kShortUnitLoad bytes (the least a source may give), the rest of it junk the writer must
// not take: NULs, bytes of the unit's kind, all ones.
class OwnBytesSource : public UnitsSource {
  public:
    OwnBytesSource(std::vector<std::string> units, char junk)
        : UnitsSource(units), m_units(std::move(units)), m_junk(junk) {}
    bool NextUnitBytes(const char*& text, size_t& length, dpdoc::PagePosition& before) override {
        if (m_next == m_units.size())
            return false;
        const std::string& unit = m_units[m_next];
        before = dpdoc::PagePosition{0.0, m_next++, 0};
        // A buffer of its own each time: reading past it is an error the sanitizer sees.
        m_buffer.reset(new char[IndexSource::kShortUnitLoad]);
        std::memset(m_buffer.get(), m_junk, IndexSource::kShortUnitLoad);
        std::memcpy(m_buffer.get(), unit.data(), unit.size());
        text = m_buffer.get();
        length = unit.size();
        return true;
    }

  private:
    std::vector<std::string> m_units;
    char m_junk;
    size_t m_next = 0;
    std::unique_ptr<char[]> m_buffer;
};

// Short units read a word at a time from a source's own bytes come out as they went in, cut at a
// NUL of their own and never at one past them, whatever lies beyond them; and a string, which
// the other sources hold their units in, always has the room that asks.
TEST(Writer, ShortUnitsFromASourcesOwnBytes) {
    EXPECT_GE(std::string().capacity() + 1, IndexSource::kShortUnitLoad);
    std::vector<std::string> units;
    for (size_t length = 1; length <= IndexSource::kShortUnitLoad; ++length) {
        std::string unit;
        for (size_t k = 0; k < length; ++k) unit += static_cast<char>('a' + (k + length) % 26);
        units.push_back(unit);
        units.push_back(std::string(length, 'a'));  // a prefix of the junk 'a' below
        if (length > 2) {
            unit[length / 2] = '\0';
            units.push_back(unit);
        }
    }
    std::map<std::string, uint32_t> counts;
    for (const std::string& unit : units) ++counts[unit.substr(0, unit.find('\0'))];
    std::vector<std::string> words;
    for (const auto& entry : counts) words.push_back(entry.first);
    for (char junk : {'\0', 'a', '\xFF'}) {
        Built built = build(std::make_unique<OwnBytesSource>(units, junk), "11", 0);
        ASSERT_TRUE(built.ok) << int(junk);
        IndexFileParts parts;
        ASSERT_TRUE(SplitIndexFile(built.bytes, parts));
        EXPECT_TRUE(words == Strings(parts.raw[0])) << int(junk);
        EXPECT_EQ(units.size(), parts.header.get(DataSet::kOccurrenceCount)) << int(junk);
        // The same file as the units through strings give.
        Built strings = build(std::make_unique<UnitsSource>(units), "11", 0);
        ASSERT_TRUE(strings.ok);
        EXPECT_TRUE(built.bytes == strings.bytes) << int(junk);
    }
}

TEST(Writer, EmptyBook) {
    Built built = build(pages({}));
    ASSERT_TRUE(built.ok);
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(built.bytes, parts));
    EXPECT_EQ(0u, parts.header.get(DataSet::kWordCount));
    EXPECT_EQ(0u, parts.header.get(DataSet::kOccurrenceCount));
    EXPECT_EQ(0xFFFFFFFFu, parts.header.get(DataSet::kLastOccurrence));
    EXPECT_EQ("", parts.stored[0]);
    for (int i : {1, 2, 5}) EXPECT_EQ("78 9C 03 00 00 00 00 01", Hex(parts.stored[i])) << i;
    EXPECT_EQ(512u + 5 * 8, built.bytes.size());
}

TEST(Writer, EanThatDoesNotFitLeavesTheFieldZero) {
    LogCapture log;
    const std::string ean(256, '7');
    Built built = build(pages({"text"}), ean);
    ASSERT_TRUE(built.ok);
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(built.bytes, parts));
    for (size_t i = 0; i < kEanFieldSize; ++i) ASSERT_EQ(0, parts.header.bytes[DataSet::kEan + i]);
    EXPECT_EQ(1u, log.matching("ERROR [INDEXER] Unique Identifier [" + ean +
                               "] is too large. Unable to set identifier.")
                      .size());
    Built fits = build(pages({"text"}), std::string(255, '7'));
    ASSERT_TRUE(SplitIndexFile(fits.bytes, parts));
    EXPECT_EQ(std::string(255, '7'), parts.header.ean());
}

// The chapter of every occurrence is what the contents walk gives, entries out of order too.
TEST(Writer, ChaptersFollowTheContents) {
    auto source =
        pages({"one two three", "four five", "six seven eight nine", "ten", "eleven twelve"});
    source->addChapter("Second", source->positionOf(1, 0));  // a page start
    source->addChapter("Late", source->positionOf(2, 10));   // mid page, after the next entry
    source->addChapter("Third", source->positionOf(2, 3));
    source->addChapter("Fourth", source->positionOf(3, 0));
    Built built = build(std::move(source));
    ASSERT_TRUE(built.ok);
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(built.bytes, parts));
    EXPECT_EQ((std::vector<std::string>{"Second", "Late", "Third", "Fourth"}),
              Strings(parts.raw[4]));
    // Each unit stands where the one before it ended: "four" still on page 1. "eight" lies past
    // Third but before Late, which is listed first, so the walk stops there; "nine" and "ten"
    // lie past both.
    const uint32_t none = kNoChapter;
    EXPECT_EQ((std::vector<uint32_t>{none, none, none, none, 0, 0, 0, 0, 2, 2, 3, 3}),
              Words32(parts.raw[5]));
}

TEST(Writer, PathsThatCannotHoldAFile) {
    LogCapture log;
    Built noFolder = build(pages({"x"}), "1", 0, "no-folder-part.qzx");
    EXPECT_FALSE(noFolder.ok);
    EXPECT_TRUE(noFolder.statuses.empty());
    EXPECT_EQ("the index could not be written: its folder is missing", noFolder.failure);
    Built missing = build(pages({"x"}), "2", 0, qztest::ProcessRoot() + "/missing/2-11.qzx");
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.statuses.empty());
    EXPECT_EQ("the index could not be written: its folder is missing", missing.failure);
    std::string dir = qztest::MakeTempDir("index");
    std::string blocked = dir + "/3-11.qzx";
    ASSERT_EQ(0, mkdir(blocked.c_str(), 0700));  // a folder where the file should go
    Built cannotCreate = build(pages({"x"}), "3", 0, blocked);
    EXPECT_FALSE(cannotCreate.ok);
    EXPECT_EQ((std::vector<std::string>{"3 3"}), cannotCreate.statuses);
    EXPECT_EQ("the index could not be written: Is a directory", cannotCreate.failure);
    EXPECT_EQ((std::vector<std::string>{"ERROR [INDEXER] Error creating index file " + blocked +
                                        " - Error: Is a directory\n"}),
              log.matching("ERROR"));

    RmsdkDocument writer;
    EXPECT_FALSE(writer.createIndex(dir + "/4-11.qzx", "4"));  // no opener: no book
    EXPECT_EQ("the book could not be opened", writer.failure());
    EXPECT_FALSE(writer.createIndex("", "4"));
    EXPECT_EQ("the index has no file name", writer.failure());
    // The opener says why it has no book.
    writer.setBookOpener([](const std::string&, std::string* why) {
        *why = "needs a password";
        return std::unique_ptr<IndexSource>();
    });
    EXPECT_FALSE(writer.createIndex(dir + "/4-11.qzx", "4"));
    EXPECT_EQ("the book needs a password", writer.failure());
    struct stat st;
    EXPECT_NE(0, stat((dir + "/4-11.qzx").c_str(), &st));  // nothing was made
}

TEST(Writer, FailingWriteIsNoSuccess) {
    // A write that fails, and a sync that fails (a device that takes every byte and syncs none).
    const struct {
        const char* path;
        const char* why;
    } cases[] = {{"/dev/full", "No space left on device"}, {"/dev/null", "Invalid argument"}};
    for (const auto& c : cases) {
        for (unsigned threads : {0u, 2u}) {
            LogCapture log;
            Built built = build(pages({"some text"}), "5", threads, c.path);
            EXPECT_FALSE(built.ok) << c.path;
            EXPECT_EQ(std::string("the index could not be written: ") + c.why, built.failure);
            EXPECT_EQ((std::vector<std::string>{std::string("ERROR [INDEXER] Error writting index "
                                                            "file ") +
                                                c.path + " - Error: " + c.why + "\n"}),
                      log.matching("ERROR"));
            EXPECT_TRUE(log.matching("Indexing for EAN").empty());
        }
    }
}

TEST(Writer, OneWriterBooksInTurnEachSyncedOnItsOwn) {
    // The sync of each file starts once its bytes are written and overlaps the rest of the
    // build: a sync that failed for one book leaves the next one's alone, and every book the
    // writer calls written is whole, the same bytes as a writer of its own makes.
    const std::string dir = qztest::MakeTempDir("index");
    const std::string alone = build(pages({"one book", "after another"}), "8").bytes;
    ASSERT_FALSE(alone.empty());
    const struct {
        std::string path;
        const char* failure;  // empty: written
    } books[] = {{dir + "/1-11.qzx", ""},
                 {"/dev/null", "the index could not be written: Invalid argument"},
                 {dir + "/2-11.qzx", ""},
                 {"/dev/full", "the index could not be written: No space left on device"},
                 {dir + "/3-11.qzx", ""}};
    for (unsigned threads : {0u, 2u}) {
        LogCapture log;
        RmsdkDocument writer;
        writer.setWorkerThreads(threads);
        for (const auto& book : books) {
            writer.setSourceOpener([](const std::string&) -> std::unique_ptr<IndexSource> {
                return pages({"one book", "after another"});
            });
            if (book.path.compare(0, dir.size(), dir) == 0)
                unlink(book.path.c_str());  // the first round's file
            const bool ok = writer.createIndex(book.path, "8");
            EXPECT_EQ(!*book.failure, ok) << book.path << ", " << threads << " threads";
            EXPECT_EQ(book.failure, writer.failure()) << book.path;
            if (ok) {
                EXPECT_TRUE(qztest::ReadFile(book.path) == alone) << book.path;
                EXPECT_FALSE(writer.writtenRecord().chunks.empty()) << book.path;
            }
        }
    }
}

TEST(Writer, ShutdownDuringTheWalk) {
    LogCapture log;
    RmsdkDocument writer;
    auto source = std::make_unique<ScriptedSource>();
    for (int i = 0; i < 1000; ++i)
        source->units.push_back({"w" + std::to_string(i), {0.001 * i, 0, 0}});
    size_t handedOut = 0;
    source->onUnit = [&](size_t n) {
        handedOut = n + 1;
        if (n == 100)
            writer.shutdown();
    };
    ScriptedSource* raw = source.release();
    writer.setSourceOpener([raw](const std::string&) { return std::unique_ptr<IndexSource>(raw); });
    std::string path = qztest::MakeTempDir("index") + "/6-11.qzx";
    EXPECT_FALSE(writer.createIndex(path, "6"));
    EXPECT_EQ("", writer.failure());  // stopped: nothing failed
    EXPECT_EQ(101u, handedOut);
    EXPECT_EQ("", qztest::ReadFile(path));  // opened, nothing written
    auto lines = log.lines();
    EXPECT_EQ((std::vector<std::string>{"SUCC [INDEXER] Indexing EAN 6"}), lines);
}

// Enough units for several pieces of every deflated section.
std::unique_ptr<TextPagesSource> largeBook(int pageCount = 400) {
    std::vector<std::string> texts;
    uint32_t seed = 7;
    for (int page = 0; page < pageCount; ++page) {
        std::string text;
        for (int word = 0; word < 300; ++word) {
            seed = seed * 1103515245 + 12345;
            text += "w" + std::to_string((seed >> 16) % 5000) + ((seed >> 8) % 9 == 0 ? ". " : " ");
        }
        texts.push_back(text);
    }
    auto source = pages(texts);
    for (uint32_t page = 0; page < static_cast<uint32_t>(pageCount); page += 40)
        source->addChapter("Chapter " + std::to_string(page), source->positionOf(page, 0));
    return source;
}

// The chapter of each unit, found after the walk, is the contents' chapter of its stored
// position, in small books (whose positions are read again raw) and in large ones (whose
// groups are inflated again), with entries mid page and out of order.
TEST(Writer, ChaptersFoundAfterTheWalkMatchTheStoredPositions) {
    for (int pageCount : {3, 40, 200, 400}) {
        auto source = largeBook(pageCount);
        std::vector<dpdoc::PagePosition> entries;
        for (uint32_t page = 1; page < static_cast<uint32_t>(pageCount); page += 7) {
            entries.push_back(source->positionOf(page, 17 + page % 50));
            source->addChapter("Mid " + std::to_string(page), entries.back());
        }
        source->addChapter("Early", source->positionOf(0, 5));
        Built built = build(std::move(source), "8");
        ASSERT_TRUE(built.ok) << pageCount;
        IndexFileParts parts;
        ASSERT_TRUE(SplitIndexFile(built.bytes, parts));
        std::vector<dpdoc::PagePosition> contents;
        auto again = largeBook(pageCount);
        again->GetChapterPositions(contents);
        contents.insert(contents.end(), entries.begin(), entries.end());
        contents.push_back(again->positionOf(0, 5));
        ChapterLookup lookup(contents);
        const std::string& positions = parts.raw[2];
        const std::vector<uint32_t> chapters = Words32(parts.raw[5]);
        ASSERT_EQ(positions.size(), chapters.size() * sizeof(dpdoc::PagePosition));
        size_t inChapters = 0;
        for (size_t k = 0; k < chapters.size(); ++k) {
            dpdoc::PagePosition at;
            std::memcpy(&at, positions.data() + k * sizeof at, sizeof at);
            const int chapter = lookup.chapterOf(at);
            ASSERT_EQ(chapter < 0 ? kNoChapter : static_cast<uint32_t>(chapter), chapters[k])
                << pageCount << " pages, unit " << k;
            inChapters += chapter >= 0;
        }
        EXPECT_GT(inChapters, chapters.size() / 2) << pageCount;
    }
}

TEST(Writer, RebuildsAreByteIdenticalWhateverTheThreads) {
    Built first = build(largeBook(), "7", 1);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ("", first.failure);
    // The walk reached the last page of the 400.
    EXPECT_EQ(400, first.pages);
    EXPECT_GE(first.page, 399);
    EXPECT_LT(first.page, 400);
    IndexFileParts parts;
    ASSERT_TRUE(SplitIndexFile(first.bytes, parts));
    EXPECT_GT(parts.raw[2].size(), 3 * kDeflatePieceBytes);
    for (unsigned threads : {0u, 4u, 8u, RmsdkDocument::kDefaultWorkerThreads}) {
        Built again = build(largeBook(), "7", threads);
        ASSERT_TRUE(again.ok);
        EXPECT_TRUE(first.bytes == again.bytes) << threads << " threads";
    }
}

// A scripted book whose contents entries' pages are known before the walk: each entry is
// placed when asked for, as the kit's books do.
class AheadSource : public IndexSource {
  public:
    explicit AheadSource(std::unique_ptr<TextPagesSource> book) : m_book(std::move(book)) {
        m_book->GetChapterPositions(m_entries);
    }
    bool IsReflowable() override { return m_book->IsReflowable(); }
    void GetChapterAndPageNames(std::vector<std::string>& chapters,
                                std::vector<std::string>& pages) override {
        m_book->GetChapterAndPageNames(chapters, pages);
    }
    void GetChapterPositions(std::vector<dpdoc::PagePosition>& positions) override {
        positions = m_entries;
    }
    bool ListChapterPagesAhead(std::vector<double>& pages) override {
        pages.clear();
        for (const dpdoc::PagePosition& entry : m_entries) pages.push_back(std::floor(entry.p));
        return true;
    }
    bool PlaceChapterAhead(size_t index, dpdoc::PagePosition& position) override {
        if (index >= m_entries.size())
            return false;
        position = m_entries[index];
        return true;
    }
    bool NextUnit(std::string& unit, dpdoc::PagePosition& before) override {
        return m_book->NextUnit(unit, before);
    }
    double GetPageCount() override { return m_book->GetPageCount(); }

  private:
    std::unique_ptr<TextPagesSource> m_book;
    std::vector<dpdoc::PagePosition> m_entries;
};

// Units of every length from 1 to 40 bytes, a few longer and a few holding NULs, drawn again and
// again from a vocabulary, over several batches of the numbering.
std::vector<std::string> manyUnits(size_t count) {
    std::mt19937 random(71);
    std::vector<std::string> vocabulary;
    for (size_t k = 0; k < 3000; ++k) {
        const size_t length = k % 97 == 0 ? 100 + k % 400 : 1 + random() % 40;
        std::string unit;
        for (size_t i = 0; i < length; ++i) unit += static_cast<char>('a' + random() % 26);
        if (k % 53 == 0)
            unit[random() % length] = '\0';
        vocabulary.push_back(unit);
    }
    std::vector<std::string> units;
    for (size_t k = 0; k < count; ++k) {
        // Some units far more often than others, as in text.
        const uint32_t r = random();
        units.push_back(vocabulary[r % 4 == 0 ? r % 3000 : r % 40]);
    }
    return units;
}

// The files of scripted books keep the bytes they had when each unit was added through a call
// of its own and every piece was cleared first: chapters found after the walk (inflated again, or
// read raw in a small book), placed as the walk goes, and units of every kind over several
// batches. (The values pin today's files; a change that makes other files the format allows must
// give new values, with the reason.)
TEST(Writer, ScriptedBooksKeepTheirBytes) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<IndexSource>()> book;
        uint32_t crc;
    };
    const std::vector<Case> cases = {
        {"400 pages", [] { return largeBook(400); }, 2888332628u},
        {"40 pages", [] { return largeBook(40); }, 2404114852u},
        {"200 pages, chapters ahead", [] { return std::make_unique<AheadSource>(largeBook(200)); },
         3770197873u},
        {"many units", [] { return std::make_unique<UnitsSource>(manyUnits(70000)); }, 1963220418u},
    };
    for (const Case& c : cases) {
        for (unsigned threads : {0u, 3u}) {
            Built built = build(c.book(), "12", threads);
            ASSERT_TRUE(built.ok) << c.name;
            EXPECT_EQ(std::string(c.name).find("ahead") != std::string::npos, built.chaptersAhead)
                << c.name;
            const uint32_t crc = Crc32Checksum(built.bytes.data(), built.bytes.size());
            EXPECT_EQ(c.crc, crc) << c.name << ", " << threads << " threads: " << built.bytes.size()
                                  << " bytes";
        }
    }
}

// Whether a fresh raw inflater at the point (its history as the window; inside a block, the
// block's header at headerFrom read first) gives the section's raw bytes from the point's on, as
// far as length of them.
bool inflatesFrom(const RecordPoint& p, const std::string& stored, const std::string& raw,
                  size_t length, uint64_t headerFrom = 0, uint32_t headerBits = 0) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    const auto* deflated = reinterpret_cast<const uint8_t*>(stored.data()) + 2;
    const size_t size = stored.size() - 2;
    std::string out(std::min<size_t>(raw.size() - p.outByte, length), '\0');
    bool ok =
        inflateSetDictionary(&stream, p.history, kRecordPointHistory) == Z_OK &&
        (headerBits == 0 || StartInsideBlock(stream, deflated, size, headerFrom, headerBits)) &&
        (p.bits == 0 || inflatePrime(&stream, p.bits, p.partial) == Z_OK);
    stream.next_in = const_cast<Bytef*>(deflated + p.inByte);
    stream.avail_in = static_cast<uInt>(size - p.inByte);
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = ok ? inflate(&stream, Z_SYNC_FLUSH) : Z_DATA_ERROR;
    ok = (status == Z_OK || status == Z_STREAM_END) && stream.avail_out == 0;
    inflateEnd(&stream);
    return ok && out == raw.substr(p.outByte, out.size());
}

// The record the writer makes of the file it wrote: the file's CRC, its postings' piece CRCs
// and, where each piece of the postings, positions and chapters streams but the first starts, a
// point from which a fresh raw inflater (the point's history as its window) gives the section's
// bytes from there on, the postings' with the state a walk of every value before it ends in;
// between those, postings points every few KiB, as a reader's walk makes them, so that no reader
// has to learn any. The same whatever the threads.
TEST(Writer, TheWrittenRecordSpeaksForTheFile) {
    std::vector<VersionRecord> records;
    for (unsigned threads : {0u, 1u, 4u}) {
        const std::string path = qztest::MakeTempDir("written") + "/book-11.qzx";
        RmsdkDocument writer;
        writer.setWorkerThreads(threads);
        writer.setSourceOpener([](const std::string&) { return largeBook(); });
        ASSERT_TRUE(writer.createIndex(path, "7"));
        const VersionRecord record = writer.writtenRecord();
        const std::string bytes = qztest::ReadFile(path);
        IndexFileParts parts;
        ASSERT_TRUE(SplitIndexFile(bytes, parts));
        EXPECT_TRUE(record.passed);
        EXPECT_EQ(static_cast<off_t>(bytes.size()), record.key.size);
        EXPECT_EQ(Crc32Checksum(bytes.data(), bytes.size()), record.fileCrc);
        ASSERT_EQ(1u, record.chunks.size());
        const VersionRecord::Chunk& chunk = record.chunks.front();
        EXPECT_EQ(0, std::memcmp(chunk.header.bytes, bytes.data(), kHeaderSize));
        const std::string& stored = parts.stored[1];
        const auto* storedBytes = reinterpret_cast<const uint8_t*>(stored.data());
        EXPECT_EQ(Crc32Checksum(stored.data(), stored.size()), chunk.postingsCrc);
        EXPECT_EQ(PieceCrcs(storedBytes, static_cast<uint32_t>(stored.size())),
                  chunk.postingsPieces);
        const std::string& raw = parts.raw[1];
        const size_t piece = RecordStream::pieceSizeFor(raw.size());
        ASSERT_GT(chunk.postings.size(), 10u);
        // Every piece start is a point at a byte boundary; no stretch of the section, its
        // start and end included, goes 8 KiB without one.
        size_t pieceStarts = 0;
        for (const RecordPostingPoint& p : chunk.postings) {
            if (p.outByte % piece == 0) {
                EXPECT_EQ(0, p.bits) << p.outByte;
                EXPECT_EQ(0u, p.headerBits) << p.outByte;
                ++pieceStarts;
            }
        }
        EXPECT_EQ((raw.size() - 1) / piece, pieceStarts);
        for (size_t i = 0; i <= chunk.postings.size(); ++i) {
            const uint64_t from = i == 0 ? 0 : chunk.postings[i - 1].outByte;
            const uint64_t to = i == chunk.postings.size() ? raw.size() : chunk.postings[i].outByte;
            EXPECT_LE(to - from, 8192u) << i;
        }

        // The walk's state after each value, as a reader walks: a count opens a list, its
        // last value closes it.
        const std::vector<uint32_t> values = Words32(raw);
        uint32_t word = 0;
        uint64_t left = 0;
        bool inList = false;
        size_t next = 0;
        for (uint64_t v = 0; v <= values.size() && next < chunk.postings.size(); ++v) {
            const RecordPostingPoint& p = chunk.postings[next];
            if (p.values == v) {
                SCOPED_TRACE("point " + std::to_string(next));
                EXPECT_EQ(v, p.outByte / 4);
                EXPECT_EQ(word, p.word);
                EXPECT_EQ(inList, p.inList);
                EXPECT_EQ(left, p.left);
                EXPECT_EQ(0, std::memcmp(p.history, raw.data() + p.outByte - kRecordPointHistory,
                                         kRecordPointHistory));
                // A fresh inflater there gives the rest of the section.
                EXPECT_TRUE(inflatesFrom(p, stored, raw, 3 * 8192, p.headerFrom, p.headerBits));
                ++next;
            }
            if (v == values.size())
                break;
            if (!inList) {
                left = values[v];
                inList = true;
            } else {
                --left;
            }
            if (inList && left == 0) {
                inList = false;
                ++word;
            }
        }
        EXPECT_EQ(chunk.postings.size(), next);
        // The positions' and chapters' points: each where a piece starts, with the bytes
        // before it, and the rest of the section inflated from there.
        for (int section : {2, 5}) {
            const std::vector<RecordPoint>& points =
                section == 2 ? chunk.positions : chunk.chapters;
            const std::string& whole = parts.raw[section];
            const std::string& deflated = parts.stored[section];
            // The positions are cut as the walk goes, the chapters as they are coded.
            if (section == 2) {
                EXPECT_EQ(whole.size() / kDeflatePieceBytes, points.size());
            }
            ASSERT_GT(points.size(), 1u) << section;
            for (const RecordPoint& p : points) {
                SCOPED_TRACE("section " + std::to_string(section) + " at " +
                             std::to_string(p.outByte));
                ASSERT_GE(p.outByte, kRecordPointHistory);
                ASSERT_LT(p.outByte, whole.size());
                EXPECT_EQ(0, std::memcmp(p.history, whole.data() + p.outByte - kRecordPointHistory,
                                         kRecordPointHistory));
                EXPECT_TRUE(inflatesFrom(p, deflated, whole, 200000));
            }
        }
        records.push_back(record);
    }
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(EncodeVersionRecord(records[0]), EncodeVersionRecord(records[i])) << i;
    }
}

// Pieces that start where no point can be made (too near the start, not on a value, out of
// order, past the end) end the points there.
TEST(Writer, PostingsPointsStopAtAStartThatIsNoPlace) {
    std::vector<uint32_t> values;
    for (uint32_t w = 0; w < 40; ++w) {
        values.push_back(w % 3);
        for (uint32_t k = 0; k < w % 3; ++k) values.push_back(w * 10 + k);
    }
    const std::string raw = Bytes32(values);
    const auto* data = reinterpret_cast<const uint8_t*>(raw.data());
    using Starts = std::vector<PieceStart>;
    const struct {
        Starts starts;
        size_t points;
    } cases[] = {
        {{{32, 5, {}}, {48, 9, {}}, {64, 12, {}}}, 3},
        {{{16, 5, {}}, {48, 9, {}}}, 0},                 // history before it missing
        {{{34, 5, {}}, {48, 9, {}}}, 0},                 // inside a value
        {{{48, 5, {}}, {40, 9, {}}}, 1},                 // out of order
        {{{48, 5, {}}, {raw.size(), 9, {}}}, 1},         // at the end
        {{{48, 5, {}}, {uint64_t(1) << 33, 9, {}}}, 1},  // past it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.points, PostingsPointsAtPieces(data, raw.size(), c.starts).size())
            << c.starts.front().raw;
    }
    // 32 bytes in (eight values: 0 | 1 10 | 2 20 21 | 0 | 1): inside word 4's list, one value
    // of it left.
    const std::vector<RecordPostingPoint> at =
        PostingsPointsAtPieces(data, raw.size(), {{32, 5, {}}, {44, 7, {}}});
    ASSERT_EQ(2u, at.size());
    EXPECT_EQ(8u, at[0].values);
    EXPECT_EQ(5u, at[0].inByte);
    EXPECT_EQ(4u, at[0].word);
    EXPECT_TRUE(at[0].inList);
    EXPECT_EQ(1u, at[0].left);
    // 44 bytes (eleven values: ... 40 | 2 50): inside word 5's, one left.
    EXPECT_EQ(5u, at[1].word);
    EXPECT_TRUE(at[1].inList);
    EXPECT_EQ(1u, at[1].left);
}

// A kit document whose walk is scripted unit by unit: each unit's bytes and the position after
// it, or none (the kit then says nothing of where the unit ended).
class ScriptedWalkDocument : public dpdoc::Document {
  public:
    struct Step {
        const char* unit;
        bool placed;  // the kit gives a position after the unit
        double after;
    };
    ScriptedWalkDocument(std::vector<Step> steps, bool hasBeginning)
        : m_steps(std::move(steps)), m_hasBeginning(hasBeginning) {}

    void addRef() override {}
    void release() override {}
    void setURL(const dp::String&) override {}
    void setDocumentPassword(const dp::String&) override {}
    dpdoc::ErrorList* getErrorList() override { return nullptr; }
    dpdoc::MetadataItem* getMetadata(const dp::String&, int) override { return nullptr; }
    dpdoc::TOCItem* getTocRoot() override { return nullptr; }
    double getPageCount() override { return 4.0; }
    dp::String getPageName(double) override { return dp::String(); }
    dp::ref<dpdoc::Location> getLocationFromBookmark(const dp::String&) override { return {}; }
    dp::ref<dpdoc::Location> getLocationFromPagePosition(double) override { return {}; }
    dp::ref<dpdoc::Location> getLocationFromPagePositionEx(const dpdoc::PagePosition&) override {
        return {};
    }
    bool findText(const dp::ref<dpdoc::Location>&, const dp::ref<dpdoc::Location>&, unsigned int,
                  const dp::String&, dpdoc::Range*) override {
        return false;
    }
    dp::String getText(const dp::ref<dpdoc::Location>&, const dp::ref<dpdoc::Location>&) override {
        return dp::String();
    }
    dpdoc::ContentIterator* getContentIterator(int, const dp::ref<dpdoc::Location>&) override {
        return new Iterator(m_steps, &m_start);
    }
    dp::ref<dpdoc::Location> getBeginning() override {
        return m_hasBeginning ? dp::ref<dpdoc::Location>(&m_start) : nullptr;
    }
    dp::ref<dpdoc::Location> getEnd() override { return {}; }
    dpdoc::Renderer* createRenderer(dpdoc::RendererClient*) override { return nullptr; }

  private:
    // The walk's start; it lives as long as the document, so its count is of no account.
    class Start : public dpdoc::Location {
      public:
        void addRef() override {}
        void release() override {}
        dp::String getBookmark() override { return dp::String(""); }
        double getPagePosition() override { return 0.25; }
        void getPagePositionEx(dpdoc::PagePosition* out) override { *out = {0.25, 7, 9}; }
        int compare(const dp::ref<dpdoc::Location>&) override { return 0; }
    };
    class Iterator : public dpdoc::ContentIterator {
      public:
        Iterator(const std::vector<Step>& steps, Start* start) : m_steps(steps), m_start(start) {}
        void addRef() override {}
        void release() override { delete this; }
        dp::ref<dpdoc::Location> getCurrentPosition() override {
            return dp::ref<dpdoc::Location>(m_start);
        }
        dp::String next(unsigned int) override { return dp::String(); }
        dp::String previous(unsigned int) override { return dp::String(); }
        bool nextInto(unsigned int, std::string& utf8, dpdoc::PagePosition* after) override {
            if (m_at >= m_steps.size())
                return false;
            const Step& step = m_steps[m_at++];
            utf8 = step.unit;
            if (step.placed && after)
                *after = {step.after, m_at, 0};
            return true;
        }

      private:
        const std::vector<Step>& m_steps;
        Start* m_start;
        size_t m_at = 0;
    };

    std::vector<Step> m_steps;
    bool m_hasBeginning;
    Start m_start;
};

struct WalkedUnits {
    std::vector<std::string> units;
    std::vector<dpdoc::PagePosition> before;
};

WalkedUnits walkUnits(ScriptedWalkDocument& document) {
    WalkedUnits out;
    DocumentUnitWalk walk(&document);
    std::string unit = "left over";
    dpdoc::PagePosition before{-5.0, 5, 5};
    while (walk.next(unit, before)) {
        out.units.push_back(unit);
        out.before.push_back(before);
    }
    return out;
}

// Each unit stands at the position the one before it ended at; where the kit gives no position
// after a unit, the one before it carries on; an empty unit ends the walk.
TEST(Writer, TheUnitWalkPlacesEachUnitWhereTheLastEnded) {
    ScriptedWalkDocument document({{"one", true, 1.5},
                                   {"two", false, 0},
                                   {"three", true, 2.75},
                                   {"four", true, 3.5},
                                   {"", true, 3.75},
                                   {"after the end", true, 3.9}},
                                  true);
    const WalkedUnits walked = walkUnits(document);
    ASSERT_EQ((std::vector<std::string>{"one", "two", "three", "four"}), walked.units);
    const double p[] = {0.25, 1.5, 1.5, 2.75};
    const uint64_t sp1[] = {7, 1, 1, 3};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(p[i], walked.before[i].p) << i;
        EXPECT_EQ(sp1[i], walked.before[i].sp1) << i;
    }
    EXPECT_EQ(9u, walked.before[0].sp2);  // the beginning's own position, whole
    EXPECT_EQ(0u, walked.before[1].sp2);
}

TEST(Writer, AUnitWalkWithoutABeginningGivesNothing) {
    ScriptedWalkDocument document({{"one", true, 1.5}}, false);
    DocumentUnitWalk walk(&document);
    EXPECT_FALSE(walk.started());
    EXPECT_TRUE(walkUnits(document).units.empty());
    DocumentUnitWalk none(nullptr);
    std::string unit;
    dpdoc::PagePosition before{};
    EXPECT_FALSE(none.next(unit, before));
}

// Raw postings: per word its count and its occurrences, ascending.
struct RawPostings {
    std::vector<uint32_t> values;
    uint32_t words = 0, occurrences = 0;
    void add(const std::vector<uint32_t>& list) {
        values.push_back(static_cast<uint32_t>(list.size()));
        values.insert(values.end(), list.begin(), list.end());
        ++words;
    }
};

// Lists of the given lengths over occurrences 0..n-1, each occurrence in one list, drawn by
// the seed.
RawPostings spreadLists(const std::vector<uint32_t>& lengths, uint32_t seed) {
    uint32_t n = 0;
    for (uint32_t length : lengths) n += length;
    std::vector<uint32_t> owner(n);
    for (uint32_t k = 0, w = 0; w < lengths.size(); ++w) {
        for (uint32_t i = 0; i < lengths[w]; ++i) owner[k++] = w;
    }
    std::mt19937 random(seed);
    std::shuffle(owner.begin(), owner.end(), random);
    std::vector<std::vector<uint32_t>> lists(lengths.size());
    for (uint32_t k = 0; k < n; ++k) lists[owner[k]].push_back(k);
    RawPostings raw;
    for (const auto& list : lists) raw.add(list);
    raw.occurrences = n;
    return raw;
}

// The postings sections the writer makes and a reader walks: the points the deflater's maps
// give are those a reader's walk of the stored section makes, field for field, whatever the
// threads; a mapped stream's bytes are those of one without maps.
TEST(Writer, TheDeflatersPostingsPointsAreTheReadersWalks) {
    struct Case {
        const char* name;
        std::function<RawPostings()> make;
    };
    const std::vector<Case> cases = {
        {"no word", [] { return RawPostings(); }},
        {"one word",
         [] {
             RawPostings raw;
             raw.add({0});
             raw.occurrences = 1;
             return raw;
         }},
        {"a list of a million",
         [] {
             RawPostings raw;
             std::vector<uint32_t> list(1000000);
             for (uint32_t k = 0; k < list.size(); ++k) list[k] = k;
             raw.add(list);
             raw.occurrences = 1000000;
             return raw;
         }},
        // 16383 values and a count: four whole pieces of 16 KiB and an empty last one, so the
        // last block of codes ends at the section's end and is not the last block.
        {"whole pieces",
         [] {
             RawPostings raw;
             std::vector<uint32_t> list(16383);
             for (uint32_t k = 0; k < list.size(); ++k) list[k] = 3 * k;
             raw.add(list);
             raw.occurrences = 3 * 16383;
             return raw;
         }},
        // Many short lists: blocks of codes end all over the lists, pieces too.
        {"short lists",
         [] {
             std::vector<uint32_t> lengths;
             for (uint32_t w = 0; w < 150000; ++w) lengths.push_back(1 + (w * 7919) % 5);
             return spreadLists(lengths, 1);
         }},
        {"long and short lists",
         [] {
             std::vector<uint32_t> lengths;
             for (uint32_t w = 0; w < 30000; ++w)
                 lengths.push_back(w % 1000 == 0 ? 20000 : 1 + (w * 31) % 40);
             return spreadLists(lengths, 2);
         }},
        // Lists of 256 occurrences spread over the whole 32 bits: bytes that code no smaller
        // than they are, stored, between lists that code well and at the end.
        {"stored blocks",
         [] {
             RawPostings raw;
             std::mt19937 random(3);
             for (int w = 0; w < 800; ++w) {
                 std::vector<uint32_t> list;
                 if (w % 350 < 250) {
                     std::vector<uint32_t> drawn(256);
                     for (uint32_t& v : drawn) v = random() % 0xFFFFFF00u;
                     std::sort(drawn.begin(), drawn.end());
                     drawn.erase(std::unique(drawn.begin(), drawn.end()), drawn.end());
                     list = drawn;
                 } else {
                     for (uint32_t k = 0; k < 2000; ++k) list.push_back(w * 2000 + k);
                 }
                 raw.add(list);
             }
             raw.occurrences = 0xFFFFFF00u;
             return raw;
         }},
    };
    WorkerPool pool(3);
    for (const Case& c : cases) {
        const RawPostings postings = c.make();
        const std::string raw = Bytes32(postings.values);
        const auto* data = reinterpret_cast<const uint8_t*>(raw.data());
        std::vector<std::string> first;
        for (WorkerPool* threads : {static_cast<WorkerPool*>(nullptr), &pool}) {
            SCOPED_TRACE(std::string(c.name) + (threads ? ", a pool" : ", no pool"));
            RecordStream mapped(threads, 4, 0, true), plain(threads, 4);
            mapped.addAll(data, raw.size());
            plain.addAll(data, raw.size());
            mapped.wait();
            size_t storedBlocks = 0;
            for (size_t i = 0; i < mapped.pieceCount(); ++i) {
                ASSERT_NE(nullptr, mapped.pieceMap(i));
                for (const DeflateMap::Block& block : mapped.pieceMap(i)->blocks)
                    storedBlocks += block.stored && block.outEnd > block.outStart;
            }
            if (std::string(c.name) == "stored blocks") {
                EXPECT_GT(storedBlocks, 4u);
            }
            if (std::string(c.name) == "whole pieces") {
                EXPECT_EQ(5u, mapped.pieceCount());
                EXPECT_EQ(0u, mapped.pieceLength(4));
            }
            const std::vector<RecordPostingPoint> points =
                MappedPostingsPoints(data, raw.size(), mapped);
            StoredBytes stored, plainStored;
            ASSERT_TRUE(mapped.finish(stored));
            ASSERT_TRUE(plain.finish(plainStored));
            const std::vector<uint8_t> bytes = stored.joined();
            EXPECT_EQ(plainStored.joined(), bytes);
            const std::vector<RecordPostingPoint> walked = WalkedPostingsPoints(
                bytes.data(), bytes.size(), postings.words, postings.occurrences);
            EXPECT_EQ(PointFields(walked), PointFields(points));
            if (raw.size() >= 3 * kPostingPointSpacing) {
                EXPECT_GE(points.size(), raw.size() / (2 * kPostingPointSpacing));
            }
            if (first.empty())
                first = PointFields(points);
            EXPECT_EQ(first, PointFields(points));
        }
    }
}

// Many sections of lists drawn at random, of up to a few hundred KiB: the same.
TEST(Writer, TheDeflatersPostingsPointsAreTheWalksOfListsDrawnAtRandom) {
    for (uint32_t seed = 10; seed < 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::vector<uint32_t> lengths(1 + random() % 20000);
        for (uint32_t& length : lengths) {
            const uint32_t kind = random() % 10;
            length = kind == 0 ? 1 + random() % 3000 : kind < 4 ? 1 : 1 + random() % 12;
        }
        const RawPostings postings = spreadLists(lengths, seed);
        const std::string raw = Bytes32(postings.values);
        const auto* data = reinterpret_cast<const uint8_t*>(raw.data());
        RecordStream stream(nullptr, 4, 0, true);
        stream.addAll(data, raw.size());
        stream.wait();
        const std::vector<RecordPostingPoint> points =
            MappedPostingsPoints(data, raw.size(), stream);
        StoredBytes stored;
        ASSERT_TRUE(stream.finish(stored));
        const std::vector<uint8_t> bytes = stored.joined();
        EXPECT_EQ(PointFields(WalkedPostingsPoints(bytes.data(), bytes.size(), postings.words,
                                                   postings.occurrences)),
                  PointFields(points));
    }
}

// The symbol a map finds for any byte of a piece is where a fresh inflater, given the block's
// header and the bytes before the symbol, goes on to give the data from the symbol's start.
TEST(Writer, AMappedSymbolStartsTheDataItPutsOut) {
    std::vector<uint32_t> lengths;
    for (uint32_t w = 0; w < 9000; ++w) lengths.push_back(1 + (w * 13) % 9);
    const std::string raw = Bytes32(spreadLists(lengths, 5).values);
    const auto* data = reinterpret_cast<const uint8_t*>(raw.data());
    std::vector<uint8_t> out;
    DeflateMap map;
    DeflateRecords(data, raw.size(), nullptr, 0, 4, true, out, map);
    std::vector<uint8_t> plain;
    DeflateRecords(data, raw.size(), nullptr, 0, 4, true, plain);
    ASSERT_EQ(plain, out);
    ASSERT_FALSE(map.blocks.empty());
    EXPECT_EQ(0u, map.blocks.front().outStart);
    EXPECT_EQ(raw.size(), map.blocks.back().outEnd);
    EXPECT_TRUE(map.blocks.back().last);
    MappedSymbols symbols;
    const std::string stored(out.begin(), out.end());
    uint64_t lastStart = 0;
    for (size_t b = 0; b < map.blocks.size(); ++b) {
        const DeflateMap::Block& block = map.blocks[b];
        if (b > 0) {
            EXPECT_EQ(map.blocks[b - 1].outEnd, block.outStart);
            EXPECT_EQ(map.blocks[b - 1].endBit, block.headerBit);
        }
        if (block.stored)
            continue;
        for (uint64_t at = block.outStart; at < block.outEnd; at += 1 + at % 97) {
            SCOPED_TRACE("byte " + std::to_string(at));
            uint64_t start = 0, bit = 0;
            ASSERT_TRUE(symbols.find(out.data(), out.size(), map, b, at, start, bit));
            EXPECT_LE(start, at);
            EXPECT_GT(start + 258, at);
            EXPECT_GE(start, lastStart);
            EXPECT_GE(bit, block.headerBit + block.headerBits);
            lastStart = start;
            if (start < kRecordPointHistory)
                continue;
            RecordPoint p;
            p.outByte = static_cast<uint32_t>(start);
            p.inByte = static_cast<uint32_t>((bit + 7) / 8);
            p.bits = static_cast<uint8_t>(p.inByte * 8 - bit);
            p.partial = p.bits ? static_cast<uint8_t>(out[p.inByte - 1] >> (8 - p.bits)) : 0;
            std::memcpy(p.history, data + start - kRecordPointHistory, kRecordPointHistory);
            // inflatesFrom reads past a zlib header of two bytes.
            EXPECT_TRUE(inflatesFrom(p, std::string(2, '\0') + stored, raw, 600, block.headerBit,
                                     block.headerBits));
        }
    }
    // Not a byte of a block of codes, or past the map: nothing is found.
    uint64_t start = 0, bit = 0;
    EXPECT_FALSE(symbols.find(out.data(), out.size(), map, map.blocks.size(), 0, start, bit));
    EXPECT_FALSE(symbols.find(out.data(), out.size(), map, 0, map.blocks[0].outEnd, start, bit));
}

}  // namespace
