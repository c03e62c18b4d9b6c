// Search over a large library against SQLite FTS5 over the same pages, in one run.
//
//   qzx_library_bench generate SOURCE OUT N   N books made from the indexed books of SOURCE
//                                             (a qzindex folder), their pages in OUT/pages.db
//   qzx_library_bench run LIBRARY QZINDEX [--reps R] [--per-kind K] [--warm-only]
//   qzx_library_bench fts LIBRARY WORD...     one FTS5 query in a fresh process (internal)
//
// A generated book is a copy of a source book through the index writer: the source's units and
// positions, its page and chapter names, except that each word standing at most four times in
// the source is kept only in about a third of the copies, so books differ in what they hold.
// The pages of every book go to an FTS5 table (one row a page, its units joined by spaces).
//
// `run` takes five kinds of query from the library (a rare word, a common word, two words, a
// phrase, a word no book holds), K of each. Cold: each query once in a fresh `qzindex search`
// and a fresh FTS5 process (wall time, the time qzindex prints, peak memory). Warm: R rounds
// in this process, each query through the library search (the best 10 with their excerpts)
// and through FTS5 (the best 10 by rank with snippets), alternately. Prints per kind the mean,
// p50 and p95 of each side and their ratio, the same over the rounds after the first (which
// answer from what the process keeps), the CPU time our warm queries took (the first round in
// all, later rounds a query: steadier than wall times on a loaded machine), and this process's
// peak memory. --warm-only leaves the cold runs out (to profile warm queries); QZ_BENCH_TRACE=1
// prints each warm query's time, CPU time, hits and the reader's cache counters.
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "FolderLibrary.h"
#include "IndexReader.h"
#include "IndexSource.h"
#include "LibrarySearch.h"
#include "QueryTerms.h"
#include "RmsdkDocument.h"
#include "VersionRecord.h"

using namespace QzIndexer;
using qzbench::now;

namespace {

uint32_t hashOf(const char* text, uint32_t seed) {
    uint32_t h = 2166136261u ^ seed;
    for (; *text; ++text) h = (h ^ static_cast<unsigned char>(*text)) * 16777619u;
    return h;
}

bool plainWord(const char* word, size_t shortest) {
    size_t n = 0;
    for (; word[n]; ++n) {
        if (word[n] < 'a' || word[n] > 'z')
            return false;
    }
    return n >= shortest;
}

// A copy of a loaded book, some rare words left out.
class CopiedBook : public IndexSource {
  public:
    CopiedBook(std::shared_ptr<const LoadedIndex> file, uint32_t copy)
        : m_file(std::move(file)), m_chunk(*m_file->chunks.front()), m_copy(copy) {}

    bool IsReflowable() override { return m_chunk.m_header.get(DataSet::kDocumentType) == 2; }
    void GetChapterAndPageNames(std::vector<std::string>& chapters,
                                std::vector<std::string>& pages) override {
        chapters.assign(m_chunk.m_chapterNames.begin(), m_chunk.m_chapterNames.end());
        pages.assign(m_chunk.m_pageNames.begin(), m_chunk.m_pageNames.end());
    }
    void GetChapterPositions(std::vector<dpdoc::PagePosition>& positions) override {
        positions.assign(m_chunk.m_chapterNames.size(),
                         dpdoc::PagePosition{HUGE_VAL, UINT64_MAX, UINT64_MAX});
        std::vector<bool> seen(positions.size());
        for (uint32_t k = 0; k < m_chunk.occurrenceCount(); ++k) {
            const uint32_t c = m_chunk.m_occurrenceChapters[k];
            if (c != kNoChapter && !seen[c]) {
                seen[c] = true;
                positions[c] = m_chunk.m_occurrencePositions[k];
            }
        }
    }
    bool NextUnit(std::string& unit, dpdoc::PagePosition& before) override {
        while (m_next < m_chunk.occurrenceCount()) {
            const uint32_t k = m_next++;
            const uint32_t word = m_chunk.m_occurrenceWords[k];
            if (m_copy > 0 && *m_chunk.m_postings[word] <= 4 &&
                (hashOf(m_chunk.m_wordList[word], 7) + m_copy) % 3 != 0)
                continue;
            unit = m_chunk.m_wordList[word];
            before = m_chunk.m_occurrencePositions[k];
            return true;
        }
        return false;
    }

  private:
    std::shared_ptr<const LoadedIndex> m_file;
    const DictionaryData& m_chunk;
    uint32_t m_copy;
    uint32_t m_next = 0;
};

bool exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        fprintf(stderr, "sqlite: %s\n", error ? error : "?");
        sqlite3_free(error);
        return false;
    }
    return true;
}

// The pages of a written index: its units per page index, joined by spaces.
bool addPages(sqlite3_stmt* insert, const std::string& id, const DictionaryData& chunk) {
    std::string text;
    int64_t page = -1;
    auto flush = [&] {
        if (page < 0 || text.empty())
            return true;
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, page);
        sqlite3_bind_text(insert, 3, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
        const bool ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        text.clear();
        return ok;
    };
    for (uint32_t k = 0; k < chunk.occurrenceCount(); ++k) {
        const double p = chunk.m_occurrencePositions[k].p;
        const int64_t at = std::isfinite(p) && p >= 0 ? static_cast<int64_t>(p) : 0;
        if (at != page) {
            if (!flush())
                return false;
            page = at;
        }
        if (!text.empty())
            text += ' ';
        text += chunk.m_wordList[chunk.m_occurrenceWords[k]];
    }
    return flush();
}

int generate(const std::string& sourceDir, const std::string& out, uint32_t count) {
    FolderLibrary source(sourceDir);
    std::string error;
    if (!source.load(&error) || source.books().empty()) {
        fprintf(stderr, "%s: no indexed books %s\n", sourceDir.c_str(), error.c_str());
        return 1;
    }
    std::vector<std::shared_ptr<const LoadedIndex>> books;
    for (const FolderLibrary::Book& book : source.books()) {
        auto file = DocumentSearch(book.id, source.IndexFilePath(book.id), nullptr).Load();
        if (file && !file->chunks.empty())
            books.push_back(file);
    }
    if (books.empty()) {
        fprintf(stderr, "%s: no readable index\n", sourceDir.c_str());
        return 1;
    }
    SetIndexCacheLimit(0);
    mkdir(out.c_str(), 0755);
    const std::string temp = out + "/tmp";
    mkdir(temp.c_str(), 0755);
    sqlite3* db = nullptr;
    const std::string dbPath = out + "/pages.db";
    unlink(dbPath.c_str());
    if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK ||
        !exec(db,
              "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
              "CREATE VIRTUAL TABLE pages USING fts5(book UNINDEXED, page UNINDEXED, text);"
              "BEGIN")) {
        fprintf(stderr, "%s: cannot be made\n", dbPath.c_str());
        return 1;
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO pages(book, page, text) VALUES (?, ?, ?)", -1, &insert,
                       nullptr);
    FolderLibrary library(out);
    WorkerPool pool(std::min(6u, WorkerPool::availableCores()));
    RmsdkDocument writer;
    writer.setWorkerPool(&pool);
    const double start = now();
    uint64_t units = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const auto& file = books[i % books.size()];
        const uint32_t copy = static_cast<uint32_t>(i / books.size());
        char name[64];
        snprintf(name, sizeof name, "book%04u", i);
        const std::string id = library.add(std::string("/generated/") + name + ".epub");
        writer.setSourceOpener([&file, copy](const std::string&) -> std::unique_ptr<IndexSource> {
            return std::unique_ptr<IndexSource>(new CopiedBook(file, copy));
        });
        const std::string fileName = IndexFileName(id);
        if (!writer.createIndex(temp + "/" + fileName, id) ||
            rename((temp + "/" + fileName).c_str(), (out + "/" + fileName).c_str()) != 0) {
            fprintf(stderr, "%s: not written: %s\n", id.c_str(), writer.failure().c_str());
            return 1;
        }
        auto written = DocumentSearch(id, out + "/" + fileName, nullptr).Load();
        if (!written || !addPages(insert, id, *written->chunks.front())) {
            fprintf(stderr, "%s: cannot be read back or its pages stored\n", id.c_str());
            return 1;
        }
        // The library is left as an indexer leaves it: what the writer knows of each file
        // beside it (not what this read-back found).
        KeepWrittenVersionRecord(out + "/" + fileName, writer.writtenRecord());
        units += written->chunks.front()->occurrenceCount();
        if ((i + 1) % 50 == 0 || i + 1 == count)
            printf("generated %u of %u books, %llu words, %.0f s\n", i + 1, count,
                   static_cast<unsigned long long>(units), now() - start);
        fflush(stdout);
    }
    sqlite3_finalize(insert);
    if (!exec(db, "COMMIT; INSERT INTO pages(pages) VALUES ('optimize');") ||
        sqlite3_close(db) != SQLITE_OK || !library.save(&error)) {
        fprintf(stderr, "%s: not saved %s\n", out.c_str(), error.c_str());
        return 1;
    }
    rmdir(temp.c_str());
    return 0;
}

struct Query {
    std::string kind;
    bool phrase = false;
    std::vector<std::string> words;
};

std::string joined(const std::vector<std::string>& words, const char* between) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : between) + w;
    return text;
}

// K queries of each kind, from the library's first books.
std::vector<Query> chooseQueries(FolderLibrary& library, size_t perKind) {
    std::map<std::string, std::pair<uint64_t, uint32_t>> stats;  // word: count, books
    const size_t sample = std::min<size_t>(library.books().size(), 40);
    std::shared_ptr<const LoadedIndex> largest;
    for (size_t b = 0; b < sample; ++b) {
        const std::string& id = library.books()[b].id;
        auto file = DocumentSearch(id, library.IndexFilePath(id), nullptr).Load();
        if (!file)
            continue;
        const DictionaryData& chunk = *file->chunks.front();
        if (!largest || chunk.occurrenceCount() > largest->chunks.front()->occurrenceCount())
            largest = file;
        for (uint32_t w = 0; w < chunk.wordCount(); ++w) {
            if (!plainWord(chunk.m_wordList[w], 5) || IsStopWord(chunk.m_wordList[w]))
                continue;
            auto& s = stats[chunk.m_wordList[w]];
            s.first += *chunk.m_postings[w];
            ++s.second;
        }
    }
    ClearIndexCache();
    std::vector<std::string> rare, common;
    for (const auto& entry : stats) {
        if (entry.second.second == 1 && entry.second.first >= 3 && entry.second.first <= 40)
            rare.push_back(entry.first);
        if (entry.second.second * 10 >= sample * 8)
            common.push_back(entry.first);
    }
    std::sort(common.begin(), common.end(), [&stats](const std::string& a, const std::string& b) {
        return stats[a].first != stats[b].first ? stats[a].first > stats[b].first : a < b;
    });
    auto pick = [perKind](const std::vector<std::string>& from, size_t offset, size_t step) {
        std::vector<std::string> chosen;
        for (size_t i = 0; i < perKind && offset + i * step < from.size(); ++i)
            chosen.push_back(from[offset + i * step]);
        return chosen;
    };
    std::vector<Query> queries;
    for (const std::string& w : pick(rare, rare.size() / 7, rare.size() / (perKind + 7) + 1))
        queries.push_back(Query{"rare word", false, {w}});
    for (const std::string& w : pick(common, 10, 10))
        queries.push_back(Query{"common word", false, {w}});
    const std::vector<std::string> pairs = pick(common, 55, 7), others = pick(common, 100, 9);
    for (size_t i = 0; i < pairs.size() && i < others.size(); ++i)
        queries.push_back(Query{"two words", false, {pairs[i], others[i]}});
    if (largest) {
        const DictionaryData& chunk = *largest->chunks.front();
        const uint32_t occurrences = chunk.occurrenceCount();
        for (size_t i = 0; i < perKind; ++i) {
            for (uint32_t k = static_cast<uint32_t>(occurrences / (perKind + 1) * (i + 1));
                 k + 1 < occurrences; ++k) {
                const char* a = chunk.m_wordList[chunk.m_occurrenceWords[k]];
                const char* b = chunk.m_wordList[chunk.m_occurrenceWords[k + 1]];
                if (plainWord(a, 4) && plainWord(b, 4) && !IsStopWord(a) && !IsStopWord(b)) {
                    queries.push_back(Query{"phrase", true, {a, b}});
                    break;
                }
            }
        }
    }
    for (size_t i = 0; i < perKind; ++i)
        queries.push_back(Query{"absent word", false, {"qzxabsent" + std::to_string(i)}});
    return queries;
}

// FTS5's best 10 of a query, with snippets: the number of rows read.
struct Fts {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    bool open(const std::string& path) {
        return sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db,
                                  "SELECT book, page, snippet(pages, 2, '[', ']', '', 30) FROM "
                                  "pages WHERE pages MATCH ? ORDER BY rank LIMIT 10",
                                  -1, &statement, nullptr) == SQLITE_OK;
    }
    ~Fts() {
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
    size_t query(const Query& q) {
        std::string match;
        for (const std::string& w : q.words)
            match += (match.empty() ? "" : " ") + ("\"" + w + "\"");
        if (q.phrase)
            match = "\"" + joined(q.words, " ") + "\"";
        sqlite3_bind_text(statement, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        size_t rows = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // The snippet is made when its column is read.
            rows += sqlite3_column_bytes(statement, 2) >= 0;
        }
        sqlite3_reset(statement);
        return rows;
    }
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, at == 0 ? 0 : at - 1)];
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The CPU time (user and system, every thread) this process has used, in seconds: what a warm
// query costs whatever else the machine runs (its wall time counts the other work too).
double cpuNow() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int run(const std::string& dir, const std::string& qzindex, int reps, size_t perKind,
        bool warmOnly) {
    FolderLibrary library(dir);
    std::string error;
    if (!library.load(&error) || library.books().empty()) {
        fprintf(stderr, "%s: no library %s\n", dir.c_str(), error.c_str());
        return 1;
    }
    const std::vector<Query> queries = chooseQueries(library, perKind);
    SetSearchLibrary(&library);
    const std::string self = qzbench::selfPath();
    const std::string dbPath = dir + "/pages.db";
    printf("library %s: %zu books, %zu queries\n", dir.c_str(), library.books().size(),
           queries.size());
    for (const Query& q : queries)
        printf("  %-12s %s%s\n", q.kind.c_str(), q.phrase ? "--phrase " : "",
               joined(q.words, " ").c_str());
    fflush(stdout);

    std::vector<std::string> kinds;
    for (const Query& q : queries) {
        if (std::find(kinds.begin(), kinds.end(), q.kind) == kinds.end())
            kinds.push_back(q.kind);
    }
    struct Side {
        std::map<std::string, std::vector<double>> coldWall, coldSaid, warm;
        std::vector<double> later;               // warm queries after the first round
        std::vector<double> firstCpu, laterCpu;  // CPU time of the warm queries, ours only
        long coldPeakKiB = 0;
    } ours, fts;

    // Cold: fresh processes, alternately (left out with --warm-only, to profile warm queries).
    for (const Query& q : warmOnly ? std::vector<Query>() : queries) {
        std::vector<std::string> ourArgs{qzindex, "search", dir, "-n", "10"};
        if (q.phrase)
            ourArgs.push_back("--phrase");
        ourArgs.insert(ourArgs.end(), q.words.begin(), q.words.end());
        qzbench::Run mine = qzbench::runProcess(self, ourArgs);
        std::vector<std::string> ftsArgs{self, "fts", dbPath, q.phrase ? "--phrase" : "--words"};
        ftsArgs.insert(ftsArgs.end(), q.words.begin(), q.words.end());
        qzbench::Run theirs = qzbench::runProcess(self, ftsArgs);
        if (!mine.ok || !theirs.ok) {
            fprintf(stderr, "a cold run failed:\n%s\n%s\n", mine.output.c_str(),
                    theirs.output.c_str());
            return 1;
        }
        const size_t at = mine.output.find(" ms\n");
        const size_t comma = mine.output.rfind(", ", at);
        const double said = at == std::string::npos || comma == std::string::npos
                                ? 0
                                : atof(mine.output.c_str() + comma + 2) / 1000;
        ours.coldWall[q.kind].push_back(mine.seconds);
        ours.coldSaid[q.kind].push_back(said);
        ours.coldPeakKiB = std::max(ours.coldPeakKiB, mine.peakKiB);
        fts.coldWall[q.kind].push_back(theirs.seconds);
        fts.coldPeakKiB = std::max(fts.coldPeakKiB, theirs.peakKiB);
    }

    // Warm: this process, the first round included (its first query is this process's first).
    Fts peer;
    if (!peer.open(dbPath)) {
        fprintf(stderr, "%s: cannot be opened\n", dbPath.c_str());
        return 1;
    }
    size_t shown = 0;
    for (int r = 0; r < reps; ++r) {
        for (const Query& q : queries) {
            const double c0 = cpuNow();
            double t0 = now();
            LibrarySearch search(library);
            search.run(q.words, q.phrase, 10);
            for (const auto& hit : search.best()) shown += MarkedExcerpt(*hit.result).size();
            double t1 = now();
            const double cpu = cpuNow() - c0;
            (r == 0 ? ours.firstCpu : ours.laterCpu).push_back(cpu);
            peer.query(q);
            double t2 = now();
            ours.warm[q.kind].push_back(t1 - t0);
            fts.warm[q.kind].push_back(t2 - t1);
            if (r > 0) {
                ours.later.push_back(t1 - t0);
                fts.later.push_back(t2 - t1);
            }
            if (getenv("QZ_BENCH_TRACE")) {
                const IndexCacheStats s = GetIndexCacheStats();
                printf(
                    "round %d %-12s %-30s %7.1f ms (cpu %.1f)  %zu hits  loads %llu postings %llu "
                    "kept %llu (unopened %llu) "
                    "windows %llu (walks split %llu) resumed %llu (inside blocks %llu) ranged %llu "
                    "inflated-MiB %llu "
                    "postings-read-MiB %llu kept-MiB %zu whole-MiB %zu\n",
                    r, q.kind.c_str(), joined(q.words, " ").c_str(), (t1 - t0) * 1000, cpu * 1000,
                    search.hitCount(), (unsigned long long)s.loads, (unsigned long long)s.postings,
                    (unsigned long long)s.keptHits, (unsigned long long)s.unopened,
                    (unsigned long long)s.windows, (unsigned long long)s.splitWalks,
                    (unsigned long long)s.resumed, (unsigned long long)s.resumedInsideBlocks,
                    (unsigned long long)s.rangedPostings,
                    (unsigned long long)(s.postingsInflated >> 20),
                    (unsigned long long)(s.postingsBytesRead >> 20), s.keptBytes >> 20,
                    s.bytes >> 20);
            }
        }
    }
    const long warmPeak = peakKiB();

    auto ms = [](double seconds) { return seconds * 1000; };
    printf("\n%-12s | %-34s | %-22s | %s\n", "kind", "cold: ours wall / said / FTS5 wall",
           "warm ours mean/p50/p95", "warm FTS5 mean/p50/p95 | p95 ratio");
    std::vector<double> allOurs, allTheirs;
    for (const std::string& kind : kinds) {
        const auto& o = ours.warm[kind];
        const auto& t = fts.warm[kind];
        allOurs.insert(allOurs.end(), o.begin(), o.end());
        allTheirs.insert(allTheirs.end(), t.begin(), t.end());
        printf(
            "%-12s | %9.1f / %8.1f / %7.1f ms | %6.1f/%6.1f/%6.1f ms | %6.2f/%6.2f/%6.2f ms | "
            "%.2f\n",
            kind.c_str(), ms(mean(ours.coldWall[kind])), ms(mean(ours.coldSaid[kind])),
            ms(mean(fts.coldWall[kind])), ms(mean(o)), ms(percentile(o, 0.5)),
            ms(percentile(o, 0.95)), ms(mean(t)), ms(percentile(t, 0.5)), ms(percentile(t, 0.95)),
            percentile(o, 0.95) / std::max(1e-9, percentile(t, 0.95)));
    }
    printf("%-12s | %47s | %6.1f/%6.1f/%6.1f ms | %6.2f/%6.2f/%6.2f ms | %.2f\n", "all", "",
           ms(mean(allOurs)), ms(percentile(allOurs, 0.5)), ms(percentile(allOurs, 0.95)),
           ms(mean(allTheirs)), ms(percentile(allTheirs, 0.5)), ms(percentile(allTheirs, 0.95)),
           percentile(allOurs, 0.95) / std::max(1e-9, percentile(allTheirs, 0.95)));
    // The first round reads every book's postings of its words for the first time in this
    // process; the rounds after it answer from what the process keeps.
    if (!ours.later.empty())
        printf("%-12s | %47s | %6.1f/%6.1f/%6.1f ms | %6.2f/%6.2f/%6.2f ms | %.2f\n", "all, later",
               "(rounds after the first)", ms(mean(ours.later)), ms(percentile(ours.later, 0.5)),
               ms(percentile(ours.later, 0.95)), ms(mean(fts.later)),
               ms(percentile(fts.later, 0.5)), ms(percentile(fts.later, 0.95)),
               percentile(ours.later, 0.95) / std::max(1e-9, percentile(fts.later, 0.95)));
    // Under load the wall times count other work; the CPU time of our queries does not.
    double firstCpu = 0;
    for (double v : ours.firstCpu) firstCpu += v;
    printf(
        "CPU of our warm queries: first round %.1f ms in all (%zu queries), later rounds "
        "%.2f ms a query\n",
        ms(firstCpu), ours.firstCpu.size(), ms(mean(ours.laterCpu)));
    printf("peak memory: cold qzindex %ld MiB, cold FTS5 %ld MiB, warm process (both) %ld MiB\n",
           ours.coldPeakKiB / 1024, fts.coldPeakKiB / 1024, warmPeak / 1024);
    printf(
        "RESULT books %zu warm-mean-ms %.2f warm-p95-ms %.2f fts-p95-ms %.2f cold-max-wall-ms "
        "%.1f peak-MiB %ld\n",
        library.books().size(), ms(mean(allOurs)), ms(percentile(allOurs, 0.95)),
        ms(percentile(allTheirs, 0.95)),
        [&] {
            double worst = 0;
            for (auto& entry : ours.coldWall)
                for (double v : entry.second) worst = std::max(worst, v);
            return ms(worst);
        }(),
        warmPeak / 1024);
    printf("excerpt bytes shown: %zu\n", shown);
    return 0;
}

int ftsOnce(const std::string& dbPath, bool phrase, const std::vector<std::string>& words) {
    Fts peer;
    if (!peer.open(dbPath))
        return 1;
    printf("%zu rows\n", peer.query(Query{"", phrase, words}));
    return 0;
}

int usage() {
    fprintf(
        stderr,
        "usage: qzx_library_bench generate SOURCE OUT N\n"
        "       qzx_library_bench run LIBRARY QZINDEX [--reps R] [--per-kind K] [--warm-only]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int code = 0;
    if (qzbench::runCommonMode(argc, argv, &code))
        return code;
    // QZ_VERSION_RECORDS=0: no records beside the index files read or written.
    if (const char* records = getenv("QZ_VERSION_RECORDS"))
        SetVersionRecords(std::strcmp(records, "0") != 0);
    if (argc < 2)
        return usage();
    const std::string mode = argv[1];
    if (mode == "generate" && argc == 5)
        return generate(argv[2], argv[3], static_cast<uint32_t>(atoi(argv[4])));
    if (mode == "fts" && argc >= 5)
        return ftsOnce(argv[2], std::strcmp(argv[3], "--phrase") == 0,
                       std::vector<std::string>(argv + 4, argv + argc));
    if (mode == "run" && argc >= 4) {
        int reps = 5;
        size_t perKind = 4;
        bool warmOnly = false;
        for (int i = 4; i < argc; i += 2) {
            if (std::strcmp(argv[i], "--warm-only") == 0) {
                warmOnly = true;
                --i;
            } else if (i + 1 == argc) {
                return usage();
            } else if (std::strcmp(argv[i], "--reps") == 0)
                reps = std::max(1, atoi(argv[i + 1]));
            else if (std::strcmp(argv[i], "--per-kind") == 0)
                perKind = static_cast<size_t>(std::max(1, atoi(argv[i + 1])));
            else
                return usage();
        }
        return run(argv[2], argv[3], reps, perKind, warmOnly);
    }
    return usage();
}
