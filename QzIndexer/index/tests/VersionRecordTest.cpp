// The records the reader keeps beside index files: a process that finds one (a fresh cache
// here) gives the parts a process without it gives, from the record's points and without
// checking the file again; a record that does not speak for the file as it is, whatever is
// wrong with it, is passed over and written again; a folder that cannot take one changes
// nothing a search shows; two writers at once leave one whole record.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "IndexReader.h"
#include "IndexTestSupport.h"
#include "InflatePoint.h"
#include "KitBookSource.h"
#include "PackagedBooks.h"
#include "QueryTerms.h"
#include "RmsdkDocument.h"
#include "SliceDeflate.h"
#include "TestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
// A child forked while the record thread lives has no such thread: the leak checker at the
// child's exit cannot see that thread's buffers and its exit list (held in the thread's own
// storage) and reports them. Only those allocation sites are passed over.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:QzIndexer::FileCrc32\n"
           "leak:QzIndexer::FilePieceCrcs\n"
           "leak:__cxa_thread_atexit_impl\n";
}
#endif
#include "VersionRecord.h"

using namespace QzIndexer;
using namespace indextest;

namespace {

// What a Result shows of its parts.
struct Shown {
    std::wstring excerpt;
    std::string page, chapter;
    std::vector<uint16_t> highlights;
    std::vector<double> positions;
    bool operator==(const Shown& o) const {
        return excerpt == o.excerpt && page == o.page && chapter == o.chapter &&
               highlights == o.highlights && positions == o.positions;
    }
};

Shown shownOf(const Result& r) {
    Shown out{r.excerpt(), r.hitPageName(), r.hitChapterName(), {}, {}};
    for (const HighlightStartStopPair& pair : r.highlights()) {
        out.highlights.push_back(pair.start);
        out.highlights.push_back(pair.end);
    }
    for (const dpdoc::PagePosition& at : r.wordPositions()) out.positions.push_back(at.p);
    out.positions.push_back(r.windowStartPosition().p);
    out.positions.push_back(r.firstHitPosition().p);
    return out;
}

struct Query {
    std::vector<std::string> terms;
    bool phrase = false;
};

// The parts of at most 21 of the query's Results (the last one included), made as a search
// makes them; empty when the query failed.
std::vector<Shown> partsOf(const std::string& path, const Query& query) {
    DocumentSearch search("book", path, nullptr);
    std::vector<Result> results;
    unsigned long count = 0;
    if (!search.Query(query.terms, query.phrase, results, count) || results.empty())
        return {};
    std::vector<const Result*> best;
    for (size_t i = 0; i < results.size(); i += (results.size() + 19) / 20)
        best.push_back(&results[i]);
    if (best.back() != &results.back())
        best.push_back(&results.back());
    for (bool made : MakeResultParts(best)) {
        if (!made)
            return {};
    }
    std::vector<Shown> out;
    for (const Result* r : best) out.push_back(shownOf(*r));
    return out;
}

// The parts of a whole read with nothing kept, the reference.
std::vector<Shown> wholeParts(const std::string& path, const Query& query) {
    SetVersionRecords(false);
    ClearIndexCache();
    SetQueriesReadWholeFiles(true);
    std::vector<Shown> parts = partsOf(path, query);
    SetQueriesReadWholeFiles(false);
    SetVersionRecords(true);
    ClearIndexCache();
    return parts;
}

// Every test leaves the reader's modes as the others expect them.
struct Modes {
    Modes() { ClearIndexCache(); }
    ~Modes() {
        SetOneSearchProcess(false);
        SetQueriesReadWholeFiles(false);
        SetVersionRecords(true);
        ClearIndexCache();
    }
};

// Queries whose hits reach far into the book: a word near its end, that word with one from
// its middle, and a phrase near its end.
std::vector<Query> farQueries(const DictionaryData& data) {
    const uint32_t n = data.occurrenceCount();
    auto wordAt = [&data](uint32_t k) { return data.m_wordList[data.m_occurrenceWords[k]]; };
    const uint32_t late = n - 1 - std::min<uint32_t>(n - 1, 40);
    return {Query{{wordAt(late)}, false}, Query{{wordAt(late), wordAt(n / 2)}, false},
            Query{{wordAt(n * 9 / 10), wordAt(n * 9 / 10 + 1)}, true}};
}

bool recordIsOf(const std::string& path, bool passed) {
    VersionRecord record;
    IndexFileKey key;
    FlushVersionRecords();  // records are written off the query's thread
    if (!ReadVersionRecord(path, record) || !CurrentVersion(path, key) || !(record.key == key))
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    uint32_t crc = 0;
    const bool crcOk = FileCrc32(fd, static_cast<uint64_t>(key.size), crc);
    ::close(fd);
    return crcOk && record.passed == passed && (!passed || record.fileCrc == crc);
}

// Files of the folder whose names end so.
size_t filesEnding(const std::string& dir, const std::string& end) {
    size_t n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d)) {
            const std::string name = entry->d_name;
            n += name.size() >= end.size() &&
                 name.compare(name.size() - end.size(), end.size(), end) == 0;
        }
        ::closedir(d);
    }
    return n;
}

class PackagedBookRecord : public ::testing::TestWithParam<qztest::PackagedBook> {};

TEST_P(PackagedBookRecord, PartsThroughARecordAreThoseWithout) {
    const qztest::PackagedBook& packaged = GetParam();
    const std::string dir = qztest::MakeTempDir("record");
    const std::string book =
        packaged.gzipped ? qztest::gunzipInto(packaged.path, dir) : packaged.path;
    const std::string path = BuildKitIndex(book, dir, "book");
    Modes modes;
    SetVersionRecords(false);
    auto loaded = DocumentSearch("book", path, nullptr).Load();
    ASSERT_NE(nullptr, loaded);
    const std::shared_ptr<const DictionaryData> data = loaded->chunks.front();
    loaded.reset();
    const std::vector<Query> queries = farQueries(*data);
    std::vector<std::vector<Shown>> reference;
    for (const Query& query : queries) {
        reference.push_back(wholeParts(path, query));
        ASSERT_FALSE(reference.back().empty()) << query.terms[0];
    }
    EXPECT_EQ(0u, filesEnding(dir, ".qzr"));  // none written while records are off

    // Records written by a whole load and by the checked window read of a first search.
    for (bool byLoad : {true, false}) {
        SCOPED_TRACE(byLoad ? "written by a whole load" : "written by a checked window read");
        RemoveVersionRecord(path);
        ClearIndexCache();
        const uint64_t written = GetIndexCacheStats().recordsWritten;
        if (byLoad) {
            ASSERT_NE(nullptr, DocumentSearch("book", path, nullptr).Load());
        } else {
            SetOneSearchProcess(true);
            ASSERT_EQ(reference[0], partsOf(path, queries[0]));
            SetOneSearchProcess(false);
        }
        EXPECT_EQ(written + 1, GetIndexCacheStats().recordsWritten);
        ASSERT_TRUE(recordIsOf(path, true));

        // A later process, first searching or warm: no load, no check, the same parts.
        for (bool oneSearch : {true, false}) {
            for (size_t q = 0; q < queries.size(); ++q) {
                ClearIndexCache();
                SetOneSearchProcess(oneSearch);
                const IndexCacheStats before = GetIndexCacheStats();
                EXPECT_EQ(reference[q], partsOf(path, queries[q])) << q;
                const IndexCacheStats after = GetIndexCacheStats();
                EXPECT_EQ(before.loads, after.loads) << q;
                EXPECT_EQ(before.recordsUsed + 1, after.recordsUsed) << q;
                EXPECT_EQ(before.recordsWritten, after.recordsWritten) << q;
                if (data->occurrenceCount() > (1u << 16)) {
                    EXPECT_GT(after.resumedSpans, before.resumedSpans) << q;
                }
            }
        }
        SetOneSearchProcess(false);
    }

    // A warm process walks the postings on and records their points; a later process starts
    // its first postings read at them.
    ClearIndexCache();
    const Query first{{data->m_wordList[data->wordCount() / 8]}, false};
    const Query last{{data->m_wordList[data->wordCount() - 2]}, false};
    EXPECT_FALSE(partsOf(path, first).empty());
    const uint64_t written = GetIndexCacheStats().recordsWritten;
    const uint64_t walkedOn = GetIndexCacheStats().walkedOn;
    EXPECT_FALSE(partsOf(path, last).empty());  // read again: walks on
    FlushVersionRecords();
    VersionRecord record;
    ASSERT_TRUE(ReadVersionRecord(path, record));
    if (data->m_postingData.size() > (size_t(1) << 18)) {
        EXPECT_GT(GetIndexCacheStats().walkedOn, walkedOn);
        EXPECT_LT(written, GetIndexCacheStats().recordsWritten);
        EXPECT_GT(record.chunks.front().postings.size(), 10u);
        EXPECT_TRUE(record.passed);  // the version passed before: it still says so
        const std::vector<Shown> lastParts = wholeParts(path, last);
        // After the first read (the record's points taken once the stored postings' CRC is the
        // record's), later words read only the stored bytes between the points around them,
        // and give what whole reads give.
        const std::vector<Query> later{
            {{data->m_wordList[data->wordCount() / 2]}, false},
            {{data->m_wordList[data->wordCount() / 3], data->m_wordList[data->wordCount() * 3 / 4]},
             false}};
        std::vector<std::vector<Shown>> laterParts;
        for (const Query& query : later) laterParts.push_back(wholeParts(path, query));
        for (bool oneSearch : {true, false}) {
            ClearIndexCache();
            SetOneSearchProcess(oneSearch);
            const uint64_t resumed = GetIndexCacheStats().resumed;
            const uint64_t inside = GetIndexCacheStats().resumedInsideBlocks;
            const uint64_t ranged = GetIndexCacheStats().rangedPostings;
            const uint64_t bytesRead = GetIndexCacheStats().postingsBytesRead;
            EXPECT_EQ(lastParts, partsOf(path, last));
            EXPECT_GT(GetIndexCacheStats().resumed, resumed);
            // The first read too takes only the pieces around the list (each checked against
            // the record's CRC of it), not the whole section.
            EXPECT_EQ(ranged + 1, GetIndexCacheStats().rangedPostings);
            EXPECT_LT(GetIndexCacheStats().postingsBytesRead - bytesRead,
                      record.chunks.front().header.get(DataSet::kPostingsSize) / 2);
            for (size_t q = 0; q < later.size(); ++q) {
                EXPECT_FALSE(laterParts[q].empty()) << q;
                const uint64_t readBefore = GetIndexCacheStats().postingsBytesRead;
                EXPECT_EQ(laterParts[q], partsOf(path, later[q])) << q;
                // Two words far apart read their own bytes, not the bytes between them.
                EXPECT_LT(GetIndexCacheStats().postingsBytesRead - readBefore,
                          record.chunks.front().header.get(DataSet::kPostingsSize) / 4)
                    << q;
            }
            EXPECT_GT(GetIndexCacheStats().rangedPostings, ranged);
            // The record's points inside blocks started some of those reads.
            EXPECT_GT(GetIndexCacheStats().resumedInsideBlocks, inside);
        }
        SetOneSearchProcess(false);
    }
}

// A record's bytes after an edit of what they decode to (below).
std::string edited(const std::string& good, const std::function<void(VersionRecord&)>& edit);

// A first window read walks every posting list of its chunk; where the version's postings points
// are kept (here from a record whose process walked them to their end) the walk is split at
// them into parts walked side by side. Parts of any length give the parts of whole reads, for
// far words, two words, a phrase and the book's most frequent word.
TEST_P(PackagedBookRecord, WindowsWalkedInPartsAreThoseWalkedInOne) {
    const qztest::PackagedBook& packaged = GetParam();
    const std::string dir = qztest::MakeTempDir("walk");
    const std::string book =
        packaged.gzipped ? qztest::gunzipInto(packaged.path, dir) : packaged.path;
    const std::string path = BuildKitIndex(book, dir, "book");
    Modes modes;
    struct PartBytes {
        ~PartBytes() { SetWalkPartBytes(uint64_t(1) << 18); }
    } restore;
    SetVersionRecords(false);
    auto loaded = DocumentSearch("book", path, nullptr).Load();
    ASSERT_NE(nullptr, loaded);
    const std::shared_ptr<const DictionaryData> data = loaded->chunks.front();
    loaded.reset();
    std::vector<Query> queries = farQueries(*data);
    uint32_t commonest = 0;
    for (uint32_t w = 0; w < data->wordCount(); ++w) {
        if (data->m_postings[w][0] > data->m_postings[commonest][0])
            commonest = w;
    }
    queries.push_back(Query{{data->m_wordList[commonest]}, false});
    std::vector<std::vector<Shown>> reference;
    for (const Query& query : queries) {
        reference.push_back(wholeParts(path, query));
        ASSERT_FALSE(reference.back().empty()) << query.terms[0];
    }
    // A process that passed the file and walked its postings to their end records their points.
    ClearIndexCache();
    ASSERT_NE(nullptr, DocumentSearch("book", path, nullptr).Load());
    EXPECT_FALSE(partsOf(path, Query{{data->m_wordList[data->wordCount() / 8]}, false}).empty());
    EXPECT_FALSE(partsOf(path, Query{{data->m_wordList[data->wordCount() - 2]}, false}).empty());
    FlushVersionRecords();
    VersionRecord record;
    ASSERT_TRUE(ReadVersionRecord(path, record));
    const size_t recordedPoints = record.chunks.front().postings.size();
    const uint64_t postingBytes = uint64_t(data->wordCount() + data->occurrenceCount()) * 4;
    for (uint64_t part : {uint64_t(4096), uint64_t(65536), uint64_t(1) << 40}) {
        SCOPED_TRACE(part);
        SetWalkPartBytes(part);
        uint64_t split = 0;
        for (size_t q = 0; q < queries.size(); ++q) {
            ClearIndexCache();  // the record's points taken afresh, no word kept at occurrences
            const uint64_t before = GetIndexCacheStats().splitWalks;
            EXPECT_EQ(reference[q], partsOf(path, queries[q])) << q;
            split += GetIndexCacheStats().splitWalks - before;
        }
        if (part == (uint64_t(1) << 40)) {
            EXPECT_EQ(0u, split);
        } else if (part == 4096 && recordedPoints >= 2 && postingBytes >= 4 * 4096) {
            EXPECT_GT(split, 0u) << recordedPoints << " points";
        }
    }

    // A record whose later postings points lie in their walk's state (as its checks allow: still
    // in order, in range): parts from them do not end where the next one says, and the walk is
    // made in one, giving the same. The query's word lies before them, so its own read does not
    // start at them.
    if (recordedPoints < 8 || postingBytes < 16 * 4096)
        return;
    const std::string good = qztest::ReadFile(VersionRecordPath(path));
    const uint32_t words = data->wordCount(), occurrences = data->occurrenceCount();
    size_t lies = 0;
    const std::string lying = edited(good, [&](VersionRecord& r) {
        std::vector<RecordPostingPoint>& points = r.chunks.front().postings;
        for (size_t i = points.size() / 2; i < points.size(); ++i) {
            RecordPostingPoint& p = points[i];
            if (p.inList && p.left < occurrences) {
                p.left += 1;
                ++lies;
            } else if (!p.inList && p.word < words) {
                p.inList = true;
                p.left = 1;
                ++lies;
            }
        }
    });
    ASSERT_GT(lies, 0u);
    const Query early{{data->m_wordList[words / 16]}, false};
    const std::vector<Shown> earlyParts = wholeParts(path, early);
    ASSERT_FALSE(earlyParts.empty());
    SetWalkPartBytes(4096);
    for (const std::string& bytes : {good, lying}) {
        qztest::WriteFile(VersionRecordPath(path), bytes);
        ClearIndexCache();
        const IndexCacheStats before = GetIndexCacheStats();
        EXPECT_EQ(earlyParts, partsOf(path, early));
        const IndexCacheStats after = GetIndexCacheStats();
        EXPECT_EQ(before.recordsUsed + 1, after.recordsUsed);
        if (bytes == good) {
            EXPECT_EQ(before.splitWalks + 1, after.splitWalks);
        } else {
            EXPECT_EQ(before.splitWalks, after.splitWalks);
        }
    }
}

// The record the writer leaves beside the file it wrote, once in place: a reader takes it up as
// its own (no load, no check of the file but its CRC), its first postings reads and its windows
// start at the points where the writer's pieces start, and every query gives what whole reads
// give. A file
// changed after the record was written (the same size) is read without it.
TEST_P(PackagedBookRecord, TheWritersRecordIsTakenUpAsTheReadersOwn) {
    const qztest::PackagedBook& packaged = GetParam();
    const std::string dir = qztest::MakeTempDir("written");
    const std::string book =
        packaged.gzipped ? qztest::gunzipInto(packaged.path, dir) : packaged.path;
    Modes modes;
    ASSERT_EQ(0, ::mkdir((dir + "/tmp").c_str(), 0700));
    const std::string path = dir + "/" + IndexFileName("book");
    RmsdkDocument writer;
    writer.setSourceOpener([&book](const std::string&) -> std::unique_ptr<IndexSource> {
        return KitBookSource::Open(book, nullptr);
    });
    ASSERT_TRUE(writer.createIndex(dir + "/tmp/book", "book"));
    ASSERT_EQ(0, ::rename((dir + "/tmp/book").c_str(), path.c_str()));
    ASSERT_TRUE(KeepWrittenVersionRecord(path, writer.writtenRecord()));
    ASSERT_TRUE(recordIsOf(path, true));
    VersionRecord record;
    ASSERT_TRUE(ReadVersionRecord(path, record));
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<QzIndexHeader> headers;
        std::string failure;
        IndexFileKey key;
        ASSERT_TRUE(CurrentVersion(path, key));
        ASSERT_TRUE(DocumentSearch("book", path, nullptr).LoadChunkHeaders(fd, headers, failure));
        ::close(fd);
        EXPECT_TRUE(CheckVersionRecord(record, key, headers, &failure)) << failure;
    }
    ASSERT_EQ(1u, record.chunks.size());
    const uint32_t stored = record.chunks.front().header.get(DataSet::kPostingsSize);
    {
        // The writer found its postings points where it put the codes, inflating nothing: they
        // are those a reader's walk of the stored section makes, field for field, with those
        // where the pieces start.
        IndexFileParts parts;
        ASSERT_TRUE(SplitIndexFile(qztest::ReadFile(path), parts));
        const auto* raw = reinterpret_cast<const uint8_t*>(parts.raw[1].data());
        const auto* deflated = reinterpret_cast<const uint8_t*>(parts.stored[1].data());
        RecordStream again(nullptr, 4);
        again.addAll(raw, parts.raw[1].size());
        again.wait();
        const std::vector<RecordPostingPoint> walked = WalkedPostingsPoints(
            deflated, parts.stored[1].size(), parts.header.get(DataSet::kWordCount),
            parts.header.get(DataSet::kOccurrenceCount));
        if (parts.raw[1].size() >= 2 * kPostingPointSpacing) {
            EXPECT_FALSE(walked.empty());
        }
        EXPECT_EQ(
            PointFields(MergedPostingsPoints(
                walked, PostingsPointsAtPieces(raw, parts.raw[1].size(), again.pieceStarts()))),
            PointFields(record.chunks.front().postings));
    }
    // Points every few KiB of the postings, those where each piece but the first starts
    // (pieces of 16 KiB to 96 KiB raw) among them.
    const uint64_t raw = (uint64_t(record.chunks.front().header.get(DataSet::kWordCount)) +
                          record.chunks.front().header.get(DataSet::kOccurrenceCount)) *
                         4;
    EXPECT_GE(record.chunks.front().postings.size() + 1, raw / 8192);

    SetVersionRecords(false);
    auto loaded = DocumentSearch("book", path, nullptr).Load();
    ASSERT_NE(nullptr, loaded);
    const std::shared_ptr<const DictionaryData> data = loaded->chunks.front();
    loaded.reset();
    SetVersionRecords(true);
    std::vector<Query> queries = farQueries(*data);
    // Words from every part of the dictionary, and so of the postings.
    for (uint32_t i = 1; i <= 12; ++i)
        queries.push_back(
            Query{{data->m_wordList[uint64_t(data->wordCount() - 1) * i / 12]}, false});
    std::vector<std::vector<Shown>> reference;
    for (const Query& query : queries) reference.push_back(wholeParts(path, query));
    ASSERT_TRUE(recordIsOf(path, true));  // the reference reads wrote nothing

    for (bool oneSearch : {true, false}) {
        ClearIndexCache();
        SetOneSearchProcess(oneSearch);
        const IndexCacheStats before = GetIndexCacheStats();
        for (size_t q = 0; q < queries.size(); ++q) {
            EXPECT_EQ(reference[q], partsOf(path, queries[q])) << q << " " << queries[q].terms[0];
        }
        const IndexCacheStats after = GetIndexCacheStats();
        EXPECT_EQ(before.loads, after.loads);
        EXPECT_EQ(before.recordsUsed + 1, after.recordsUsed);
        // The walks of reads learn nothing the writer's record lacks: it stays as written.
        EXPECT_EQ(before.recordsWritten, after.recordsWritten);
        EXPECT_EQ(EncodeVersionRecord(record), qztest::ReadFile(VersionRecordPath(path)));
        // Windows inflate their positions and chapters from the points where the writer's
        // pieces start.
        if (data->occurrenceCount() > (1u << 16)) {
            EXPECT_GT(after.resumedSpans, before.resumedSpans);
        }
        if (!record.chunks.front().postings.empty()) {
            EXPECT_GT(after.resumed, before.resumed);
            // Each first read takes only the pieces around its lists.
            EXPECT_GT(after.rangedPostings, before.rangedPostings);
        }
    }
    SetOneSearchProcess(false);

    // The file changed in place after the record was written (a byte of its positions, the
    // same size): the record is passed over, and the version fails its checks or reads as the
    // file now is.
    {
        ClearIndexCache();
        const uint64_t at =
            uint64_t(record.chunks.front().header.get(DataSet::kFirstSectionOffset)) +
            record.chunks.front().header.get(DataSet::kWordsSize) + stored + 3;
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        uint8_t byte = 0;
        ASSERT_EQ(1, ::pread(fd, &byte, 1, static_cast<off_t>(at)));
        byte ^= 0x40;
        ASSERT_EQ(1, ::pwrite(fd, &byte, 1, static_cast<off_t>(at)));
        ::close(fd);
        const IndexCacheStats before = GetIndexCacheStats();
        const std::vector<Shown> shown = partsOf(path, queries[0]);
        EXPECT_EQ(before.recordsUsed, GetIndexCacheStats().recordsUsed);
        ClearIndexCache();
        EXPECT_EQ(wholeParts(path, queries[0]), shown);
    }

    // A record the writer made is kept only beside a file of its size: otherwise any record
    // there goes.
    VersionRecord other = writer.writtenRecord();
    other.key.size += 1;
    EXPECT_FALSE(KeepWrittenVersionRecord(path, other));
    EXPECT_EQ(0u, filesEnding(dir, ".qzr"));
    SetVersionRecords(false);
    EXPECT_FALSE(KeepWrittenVersionRecord(path, writer.writtenRecord()));
    EXPECT_EQ(0u, filesEnding(dir, ".qzr"));
}

std::string recordBookName(const ::testing::TestParamInfo<qztest::PackagedBook>& book) {
    return qztest::testNameOf(book.param);
}

INSTANTIATE_TEST_SUITE_P(Packaged, PackagedBookRecord, ::testing::ValuesIn(qztest::packagedBooks()),
                         recordBookName);

// A book of the packages large enough for points in every section, or empty.
std::string largeBook() {
    for (const char* name : {"/live-manual.en.epub", "/R-data.pdf", "/R-intro.pdf"}) {
        const qztest::PackagedBook book = qztest::packagedBookEndingWith(name);
        if (!book.path.empty() && !book.gzipped)
            return book.path;
    }
    return std::string();
}

// The trailing checksum set again after bytes of a record were changed.
std::string resealed(std::string bytes) {
    const uint32_t crc = Crc32Checksum(bytes.data(), bytes.size() - 4);
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
    return bytes;
}

std::string edited(const std::string& good, const std::function<void(VersionRecord&)>& edit) {
    VersionRecord record;
    EXPECT_TRUE(DecodeVersionRecord(good, record, nullptr));
    edit(record);
    return EncodeVersionRecord(record);
}

void putU32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

TEST(VersionRecords, RecordsThatDoNotSpeakForTheFileArePassedOverAndWrittenAgain) {
    const std::string book = largeBook();
    if (book.empty())
        GTEST_SKIP() << "the book packages of scripts/install-deps.sh are missing";
    const std::string dir = qztest::MakeTempDir("hostile");
    const std::string path = BuildKitIndex(book, dir, "book");
    const std::string other = BuildKitIndex(qztest::smallestPackagedBook(true), dir, "other");
    Modes modes;
    auto loaded = DocumentSearch("book", path, nullptr).Load();
    ASSERT_NE(nullptr, loaded);
    const std::shared_ptr<const DictionaryData> data = loaded->chunks.front();
    loaded.reset();
    const std::vector<Query> queries = farQueries(*data);
    const std::vector<Shown> reference = wholeParts(path, queries[0]);
    ASSERT_FALSE(reference.empty());

    // A record of every section's points: a warm process walked the postings on, then loaded.
    ClearIndexCache();
    const size_t limit = IndexCacheLimit();
    SetIndexCacheLimit(0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(partsOf(path, queries[i % 2]).empty());
    SetIndexCacheLimit(limit);
    ASSERT_NE(nullptr, DocumentSearch("book", path, nullptr).Load());
    ASSERT_NE(nullptr, DocumentSearch("other", other, nullptr).Load());
    const std::string good = qztest::ReadFile(VersionRecordPath(path));
    VersionRecord record;
    ASSERT_TRUE(DecodeVersionRecord(good, record, nullptr));
    ASSERT_TRUE(record.passed);
    ASSERT_EQ(1u, record.chunks.size());
    ASSERT_GE(record.chunks[0].positions.size(), 2u);
    ASSERT_GE(record.chunks[0].postings.size(), 2u);
    ASSERT_GE(record.chunks[0].postingsPieces.size(), 2u);
    const QzIndexHeader& header = record.chunks[0].header;
    // Postings points inside blocks, each with its block's header before it.
    auto inside = [](VersionRecord& r) -> RecordPostingPoint& {
        for (RecordPostingPoint& p : r.chunks[0].postings) {
            if (p.headerBits != 0)
                return p;
        }
        return r.chunks[0].postings.front();
    };
    ASSERT_NE(0u, inside(record).headerBits);

    // Every proper prefix of a record is refused.
    for (size_t length = 0; length < good.size(); ++length) {
        VersionRecord cut;
        ASSERT_FALSE(DecodeVersionRecord(good.substr(0, length), cut, nullptr)) << length;
    }

    const size_t firstChunk = 64;  // after the fixed part
    struct Case {
        const char* name;
        std::function<std::string()> bytes;
        bool postingsUsable;  // the postings points still speak for the file
    };
    const std::vector<Case> cases = {
        {"empty", [] { return std::string(); }, false},
        {"truncated", [&] { return good.substr(0, good.size() / 2); }, false},
        {"oversized", [&] { return resealed(good + std::string(kMostRecordBytes, '\0')); }, false},
        {"wrong magic", [&] { return resealed("QZXS" + good.substr(4)); }, false},
        {"a byte changed",
         [&] {
             std::string b = good;
             b[good.size() / 2] ^= 0x10;
             return b;
         },
         false},
        {"an older format",
         [&] {
             std::string b = good;
             putU32(b, 4, 1);
             return resealed(b);
         },
         false},
        {"the format before",
         [&] {
             std::string b = good;
             putU32(b, 4, 2);
             return resealed(b);
         },
         false},
        {"a later format",
         [&] {
             std::string b = good;
             putU32(b, 4, 4);
             return resealed(b);
         },
         false},
        {"lying piece count",
         [&] {
             std::string b = good;
             putU32(b, firstChunk + kHeaderSize + 16, 0x40000000);
             return resealed(b);
         },
         false},
        {"a piece too few",
         [&] {
             return edited(good, [](VersionRecord& r) { r.chunks[0].postingsPieces.pop_back(); });
         },
         false},
        {"a piece more",
         [&] {
             return edited(good, [](VersionRecord& r) { r.chunks[0].postingsPieces.push_back(0); });
         },
         false},
        {"a piece's CRC not of the whole CRC",
         [&] { return edited(good, [](VersionRecord& r) { r.chunks[0].postingsPieces[1] ^= 1; }); },
         false},
        // Pieces and whole CRC agreeing with each other, not with the file: found out by the
        // first piece a read checks.
        {"every piece of other bytes",
         [&] {
             return edited(good, [&](VersionRecord& r) {
                 std::vector<uint32_t>& pieces = r.chunks[0].postingsPieces;
                 const uint32_t size = header.get(DataSet::kPostingsSize);
                 uLong whole = crc32(0, nullptr, 0);
                 for (size_t i = 0; i < pieces.size(); ++i) {
                     pieces[i] ^= 1;
                     const uint32_t length = i + 1 < pieces.size()
                                                 ? kRecordPieceBytes
                                                 : size - uint32_t(i) * kRecordPieceBytes;
                     whole = crc32_combine(whole, pieces[i], static_cast<z_off_t>(length));
                 }
                 r.chunks[0].postingsCrc = static_cast<uint32_t>(whole);
             });
         },
         false},
        {"lying chunk count",
         [&] {
             std::string b = good;
             putU32(b, 60, 0x7FFFFFFF);
             return resealed(b);
         },
         false},
        {"lying point count",
         [&] {
             std::string b = good;
             putU32(b, firstChunk + kHeaderSize + 4, 0x40000000);
             return resealed(b);
         },
         false},
        {"two chunks for one",
         [&] { return edited(good, [](VersionRecord& r) { r.chunks.push_back(r.chunks[0]); }); },
         false},
        {"a point past its section",
         [&] {
             return edited(good, [&](VersionRecord& r) {
                 r.chunks[0].positions.back().inByte = header.get(DataSet::kPositionsSize);
             });
         },
         false},
        {"a point past the inflated bytes",
         [&] {
             return edited(good, [&](VersionRecord& r) {
                 r.chunks[0].chapters.push_back(r.chunks[0].chapters.back());
                 r.chunks[0].chapters.back().outByte =
                     header.get(DataSet::kOccurrenceCount) * 4 + 1;
             });
         },
         false},
        {"points out of order",
         [&] {
             return edited(good, [](VersionRecord& r) {
                 std::swap(r.chunks[0].positions[0], r.chunks[0].positions[1]);
             });
         },
         false},
        {"a postings point out of its walk",
         [&] {
             return edited(good, [](VersionRecord& r) { r.chunks[0].postings[1].values += 1; });
         },
         false},
        {"a postings point past the words",
         [&] {
             return edited(good, [&](VersionRecord& r) {
                 r.chunks[0].postings.back().word = header.get(DataSet::kWordCount) + 1;
             });
         },
         false},
        {"a block header longer than any",
         [&] {
             return edited(good, [&](VersionRecord& r) {
                 RecordPostingPoint& p = inside(r);
                 p.headerBits = kMostBlockHeaderBits + 1;
                 p.headerFrom = 0;
             });
         },
         false},
        {"a block header running into its point",
         [&] {
             return edited(good, [&](VersionRecord& r) {
                 RecordPostingPoint& p = inside(r);
                 p.headerFrom = uint64_t(p.inByte) * 8 - p.bits - p.headerBits + 1;
             });
         },
         false},
        {"a block header past the section",
         [&] {
             return edited(good,
                           [&](VersionRecord& r) { inside(r).headerFrom = ~uint64_t(0) - 2; });
         },
         false},
        {"a point inside a block before the first bit",
         [&] {
             return edited(good, [&](VersionRecord& r) {
                 RecordPostingPoint& p = r.chunks[0].postings.front();
                 p.inByte = 0;
                 p.bits = 1;
                 p.partial = 0;
                 p.headerFrom = 0;
                 p.headerBits = 1;
             });
         },
         false},
        {"the postings' CRC another",
         [&] { return edited(good, [](VersionRecord& r) { r.chunks[0].postingsCrc ^= 1; }); },
         false},
        {"the file's CRC another",
         [&] { return edited(good, [](VersionRecord& r) { r.fileCrc ^= 1; }); }, true},
        {"another version's key",
         [&] { return edited(good, [](VersionRecord& r) { r.key.modifyNanoseconds += 1; }); },
         false},
        {"another header",
         [&] { return edited(good, [](VersionRecord& r) { r.chunks[0].header.bytes[300] ^= 1; }); },
         false},
        {"another file's record", [&] { return qztest::ReadFile(VersionRecordPath(other)); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qztest::WriteFile(VersionRecordPath(path), c.bytes());
        for (bool oneSearch : {true, false}) {
            ClearIndexCache();
            SetOneSearchProcess(oneSearch);
            const IndexCacheStats before = GetIndexCacheStats();
            EXPECT_EQ(reference, partsOf(path, queries[0]));
            const IndexCacheStats after = GetIndexCacheStats();
            EXPECT_EQ(before.recordsUsed, after.recordsUsed);  // not taken as passed
            if (!c.postingsUsable) {
                EXPECT_EQ(before.resumed, after.resumed);  // no read started at its points
            }
            // Passed by a real check (a checked window read or a whole load), the version has
            // its record written again.
            EXPECT_TRUE(recordIsOf(path, true));
            EXPECT_LT(before.loads + before.windows, after.loads + after.windows);
            EXPECT_LT(before.recordsWritten, after.recordsWritten);
            qztest::WriteFile(VersionRecordPath(path), c.bytes());
        }
        SetOneSearchProcess(false);
    }

    // The same path after the index was written again (the same bytes, a new file): its
    // record is of the old one, passed over, and written again of the new one.
    qztest::WriteFile(VersionRecordPath(path), good);
    const std::string copy = dir + "/copy";
    qztest::WriteFile(copy, qztest::ReadFile(path));
    ASSERT_EQ(0, ::rename(copy.c_str(), path.c_str()));
    ClearIndexCache();
    SetOneSearchProcess(true);
    const IndexCacheStats before = GetIndexCacheStats();
    EXPECT_EQ(reference, partsOf(path, queries[0]));
    EXPECT_EQ(before.recordsUsed, GetIndexCacheStats().recordsUsed);
    EXPECT_TRUE(recordIsOf(path, true));
    // And that record is taken up by the next process.
    ClearIndexCache();
    EXPECT_EQ(reference, partsOf(path, queries[0]));
    EXPECT_EQ(before.recordsUsed + 1, GetIndexCacheStats().recordsUsed);

    // A version that fails its checks loses the record beside it, whatever it says.
    ClearIndexCache();
    SetOneSearchProcess(false);
    std::string damaged = qztest::ReadFile(path);
    const size_t positions = kHeaderSize + header.get(DataSet::kWordsSize) +
                             header.get(DataSet::kPostingsSize) +
                             header.get(DataSet::kPositionsSize) - 6;
    damaged[positions] ^= 0x55;
    const std::string saved = qztest::ReadFile(VersionRecordPath(path));
    qztest::WriteFile(path, damaged);
    IndexFileKey now;
    ASSERT_TRUE(CurrentVersion(path, now));
    const std::string lying = edited(saved, [&](VersionRecord& r) {
        r.key = now;
        r.fileCrc = Crc32Checksum(damaged.data(), damaged.size());
    });
    qztest::WriteFile(VersionRecordPath(path), lying);
    EXPECT_EQ(nullptr, DocumentSearch("book", path, nullptr).Load());
    struct stat status;
    EXPECT_NE(0, ::stat(VersionRecordPath(path).c_str(), &status));
}

TEST(VersionRecords, AFolderThatCannotTakeARecordChangesNothingShown) {
    const std::string book = qztest::smallestPackagedBook(true);
    if (book.empty())
        GTEST_SKIP() << "the book packages of scripts/install-deps.sh are missing";
    const std::string dir = qztest::MakeTempDir("readonly");
    const std::string path = BuildKitIndex(book, dir, "book");
    Modes modes;
    auto loaded = DocumentSearch("book", path, nullptr).Load();
    ASSERT_NE(nullptr, loaded);
    const Query query = farQueries(*loaded->chunks.front())[1];
    loaded.reset();
    const std::vector<Shown> reference = wholeParts(path, query);
    ASSERT_FALSE(reference.empty());

    // Something that is not a file where the record goes (as root, permissions stop nothing),
    // and, for other users, a folder without write permission.
    const std::string record = VersionRecordPath(path);
    RemoveVersionRecord(path);
    ASSERT_EQ(0, ::mkdir(record.c_str(), 0700));
    qztest::WriteFile(record + "/inside", "x");
    for (bool readOnly : {false, true}) {
        if (readOnly && ::geteuid() == 0)
            continue;
        if (readOnly) {
            ASSERT_EQ(0, ::unlink((record + "/inside").c_str()));
            ASSERT_EQ(0, ::rmdir(record.c_str()));
            ASSERT_EQ(0, ::chmod(dir.c_str(), 0500));
        }
        for (bool oneSearch : {true, false}) {
            qztest::LogCapture log;
            ClearIndexCache();
            SetOneSearchProcess(oneSearch);
            const uint64_t written = GetIndexCacheStats().recordsWritten;
            EXPECT_EQ(reference, partsOf(path, query));
            EXPECT_EQ(written, GetIndexCacheStats().recordsWritten);
            EXPECT_TRUE(log.matching("record").empty());  // nothing said above debug
            EXPECT_EQ(0u, filesEnding(dir, ".tmp"));
        }
        if (readOnly)
            ::chmod(dir.c_str(), 0700);
    }
    SetOneSearchProcess(false);
}

// Records are written on the reader's own thread, the search not waiting: one a process asked
// for is written before it exits (nothing flushed by hand), and a process forked while one waits
// writes those it asks for itself.
TEST(VersionRecords, RecordsAskedForAreWrittenBeforeTheProcessExits) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer starts no thread in a child of a process with threads";
#endif
    const std::string book = qztest::smallestPackagedBook(true);
    if (book.empty())
        GTEST_SKIP() << "the book packages of scripts/install-deps.sh are missing";
    const std::string dir = qztest::MakeTempDir("exits");
    const std::string path = BuildKitIndex(book, dir, "book");
    const std::string other = BuildKitIndex(book, dir, "other");
    Modes modes;
    auto loaded = DocumentSearch("book", path, nullptr).Load();
    ASSERT_NE(nullptr, loaded);
    const Query query = farQueries(*loaded->chunks.front())[1];
    loaded.reset();
    for (bool forkedWhileWaiting : {false, true}) {
        SCOPED_TRACE(forkedWhileWaiting ? "forked while a record waits" : "one process");
        ClearIndexCache();
        RemoveVersionRecord(path);
        RemoveVersionRecord(other);
        if (forkedWhileWaiting) {
            SetOneSearchProcess(true);
            ASSERT_FALSE(partsOf(path, query).empty());  // asks for path's record
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SetOneSearchProcess(true);
            const bool found = !partsOf(other, query).empty();
            std::exit(found ? 0 : 1);  // exit, unlike _exit, writes what waits
        }
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
        // This process never searched other: its record is the child's.
        EXPECT_TRUE(recordIsOf(other, true));
        FlushVersionRecords();
        EXPECT_EQ(forkedWhileWaiting, recordIsOf(path, true));
        EXPECT_EQ(0u, filesEnding(dir, ".tmp"));
    }
    SetOneSearchProcess(false);
}

TEST(VersionRecords, TwoWritersAtOnceLeaveOneWholeRecord) {
    const std::string dir = qztest::MakeTempDir("writers");
    const std::string path = dir + "/" + IndexFileName("book");
    VersionRecord records[2];
    for (int w = 0; w < 2; ++w) {
        records[w].key.inode = 7;
        records[w].passed = w == 1;
        records[w].fileCrc = 0x1234u + w;
        records[w].chunks.resize(1);
        records[w].chunks[0].positions.resize(200 * (w + 1));
        for (size_t i = 0; i < records[w].chunks[0].positions.size(); ++i)
            records[w].chunks[0].positions[i].outByte = static_cast<uint32_t>(32 + i);
    }
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
        children[w] = ::fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            bool ok = true;
            for (int i = 0; i < 200; ++i) ok = WriteVersionRecord(path, records[w]) && ok;
            ::_exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string bytes = qztest::ReadFile(VersionRecordPath(path));
    EXPECT_TRUE(bytes == EncodeVersionRecord(records[0]) ||
                bytes == EncodeVersionRecord(records[1]));
    VersionRecord read;
    EXPECT_TRUE(DecodeVersionRecord(bytes, read, nullptr));
    EXPECT_EQ(0u, filesEnding(dir, ".tmp"));
}

}  // namespace
