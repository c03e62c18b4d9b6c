// qzx_peer: the indexer as one more engine of the shared peer benchmark (FTS5, Xapian).
//
//   qzx_peer build DB MANIFEST                 one index file per book in the folder DB
//   qzx_peer query DB QUERIES PASSES OUT.tsv   the search path over all books, best 10
//
// build reads each book's page text (TEXT_PATH of "BOOK_ID<TAB>TEXT_PATH<TAB>BOOK_PATH" lines),
// split at form feeds, pages of white space left out and page numbers kept, through the kit's
// text model with its fixed-layout page model, and times from the pages in memory to the last
// rename; it prints one JSON line. query runs an untimed pass that also counts each query's
// matching pages, then PASSES timed passes: the search with excerpts of the best 10 hits, and
// apart the same search up to its hits, without Results.
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FolderLibrary.h"
#include "IndexReader.h"
#include "LibrarySearch.h"
#include "QueryTerms.h"
#include "RmsdkDocument.h"
#include "SliceDeflate.h"
#include "TextPagesSource.h"
#include "VersionRecord.h"

using namespace QzIndexer;

namespace {

// Steady clock seconds, used for differences only, so a change of the system time does not disturb
// a measurement.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads the bytes unchanged. False means the file could not be opened, and text is then untouched;
// an empty file gives an empty text and true.
bool readFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    text = bytes.str();
    return true;
}

// Gives one field more than there are tabs and keeps empty ones: "a", tab, tab, "b" become "a", ""
// and "b". At least one field comes back, so callers may read fields[0] without a check.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    return fields;
}

// The lines of a list file that are not empty or comments.
std::vector<std::string> listLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // A "#" marks a comment in the first column only; after a blank it is part of the line.
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    }
    return lines;
}

// One book held in memory between reading and indexing. pages has the pages with text, while
// pageCount also counts the blank ones, so page numbers can run past pages.size().
struct Book {
    std::string id;
    std::vector<TextPage> pages;
    uint32_t pageCount = 0;
    // The size of the pages that were kept; it sets the building order and goes into the reported
    // input size.
    uint64_t bytes = 0;
};

// A page per form feed (the one line feed after it belongs to no page); pages of white space
// only are left out, their numbers kept.
void splitPages(const std::string& text, Book& book) {
    // Example: "A", form feed, line feed, space, form feed, "B". Page 0 is "A", page 1 is blank
    // and left out, page 2 is "B"; pageCount becomes 3 with two pages stored. A form feed at the
    // very end opens no further page, and an empty text has none.
    size_t start = 0;
    uint32_t number = 0;
    while (start < text.size()) {
        const size_t feed = text.find('\f', start);
        const size_t end = feed == std::string::npos ? text.size() : feed;
        std::string body = text.substr(start, end - start);
        if (body.find_first_not_of(" \t\r\n\v") != std::string::npos) {
            // The size is added before the next line moves the text out of body.
            book.bytes += body.size();
            book.pages.push_back(TextPage{number, std::move(body)});
        }
        // Raised for blank pages too, which keeps the numbers of later pages in step with the
        // text.
        ++number;
        if (feed == std::string::npos)
            break;
        start = feed + 1;
        if (start < text.size() && text[start] == '\n')
            ++start;
    }
    book.pageCount = number;
}

// Works in two parts: one thread reads the books and gives out the ids, then several threads write
// the index files. The library is changed in the single-threaded parts only, so it needs no lock
// here.
int build(const std::string& db, const std::string& manifest) {
    std::string list;
    if (!readFile(manifest, list)) {
        fprintf(stderr, "cannot read %s\n", manifest.c_str());
        return 1;
    }
    mkdir(db.c_str(), 0777);
    const std::string temporary = db + "/tmp";
    mkdir(temporary.c_str(), 0777);
    FolderLibrary library(db);
    std::vector<Book> books;
    size_t pages = 0;
    uint64_t input = 0;
    for (const std::string& line : listLines(list)) {
        std::vector<std::string> fields = splitTabs(line);
        std::string text;
        // One bad line ends the run before any index is written, so a result does not cover part
        // of the manifest.
        if (fields.size() < 2 || !readFile(fields[1], text)) {
            fprintf(stderr, "bad manifest line or unreadable text: %s\n", line.c_str());
            return 1;
        }
        // The third field is optional. If it is missing or cannot be resolved, the first one
        // stands in: "b1" is added as "/b1".
        char resolved[PATH_MAX];
        const std::string bookPath =
            fields.size() > 2 && realpath(fields[2].c_str(), resolved) ? resolved : "/" + fields[0];
        Book book;
        book.id = library.add(bookPath);
        splitPages(text, book);
        pages += book.pages.size();
        input += book.bytes;
        books.push_back(std::move(book));
    }
    // The largest books first, so that the last ones to finish are short.
    std::vector<size_t> order(books.size());
    // Positions are sorted instead of the books, so no page text has to be moved.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&books](size_t a, size_t b) { return books[a].bytes > books[b].bytes; });

    // The clock starts after reading, splitting and sorting; the start of the pool and the threads
    // is part of the measured time.
    const double start = now();
    const unsigned cores = WorkerPool::availableCores();
    // On one core the writers deflate on their own thread: a pool would only switch.
    std::unique_ptr<WorkerPool> deflate(cores > 1 ? new WorkerPool(cores) : nullptr);
    // The shared queue: fetch_add hands out each position once. With 3 books and 2 threads, 0 to 2
    // are built, and the later values 3 and 4 end the two loops.
    std::atomic<size_t> next(0);
    // Can be set by any builder; it is read after the threads are joined.
    std::atomic<bool> failed(false);
    // The body of one thread. Each has its own writer, while the deflate pool, the queue and the
    // failure flag are shared by reference.
    auto builder = [&] {
        RmsdkDocument writer;
        writer.setWorkerPool(deflate.get());
        writer.setWorkerThreads(0);
        for (size_t k; (k = next.fetch_add(1)) < order.size();) {
            // No lock is needed: the position k belongs to this thread alone, so no other builder
            // touches this book.
            Book& book = books[order[k]];
            // The opener holds a reference to the current book, so it is replaced before each
            // createIndex. It moves the pages out, which means it can deliver them once per book.
            writer.setSourceOpener([&book](const std::string&) {
                return std::unique_ptr<IndexSource>(
                    new TextPagesSource(std::move(book.pages), book.pageCount));
            });
            const std::string name = IndexFileName(book.id);
            // Written under the temporary folder and then renamed, so a half-written file does not
            // appear under the final name.
            if (!writer.createIndex(temporary + "/" + name, book.id) ||
                rename((temporary + "/" + name).c_str(), (db + "/" + name).c_str()) != 0) {
                fprintf(stderr, "%s: the index could not be built\n", book.id.c_str());
                // The builder goes on with the next book; the run as a whole is reported as failed
                // after the join.
                failed = true;
                RemoveVersionRecord(db + "/" + name);  // of a file replaced
            } else {
                KeepWrittenVersionRecord(db + "/" + name, writer.writtenRecord());
            }
        }
    };
    std::vector<std::thread> builders;
    // Not more threads than books: 8 cores and 3 books start 3 builders, and an empty manifest
    // starts none.
    for (unsigned i = 0; i < std::min<size_t>(cores, books.size()); ++i)
        builders.emplace_back(builder);
    // Waits for the last rename before the time is taken. A std::thread destroyed without a join
    // would end the program.
    for (std::thread& thread : builders) thread.join();
    const double seconds = now() - start;
    rmdir(temporary.c_str());
    std::string error;
    // If a book failed, the library is not saved and the message carries no reason; that book's
    // own line was printed earlier.
    if (failed || !library.save(&error)) {
        fprintf(stderr, "build failed %s\n", error.c_str());
        return 1;
    }
    uint64_t indexBytes = 0;
    for (const FolderLibrary::Book& book : library.books()) {
        struct stat status;
        // A file that stat cannot find adds nothing to the sum.
        if (stat(library.IndexFilePath(book.id).c_str(), &status) == 0)
            indexBytes += static_cast<uint64_t>(status.st_size);
    }
    printf(
        "{\"engine\":\"qzx\",\"version\":\"%u\",\"pages\":%zu,\"input_bytes\":%llu,"
        "\"build_seconds\":%.4f,\"index_bytes\":%llu}\n",
        kFormatVersion, pages, static_cast<unsigned long long>(input), seconds,
        static_cast<unsigned long long>(indexBytes));
    return 0;
}

// A line of the query file. The kind groups the results, and the exact word "phrase" also selects
// a phrase search; other kinds search for plain words.
struct Query {
    std::string kind;
    std::string text;
    std::vector<std::string> words;
    bool phrase = false;
};

// Takes a copy, since it sorts. An even count gives the mean of the middle two: 1, 2, 4, 9 yield
// 3. No values yield 0.
double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int query(const std::string& db, const std::string& queriesPath, int passes,
          const std::string& outPath) {
    FolderLibrary library(db);
    std::string error, list;
    if (!library.load(&error) || !readFile(queriesPath, list)) {
        fprintf(stderr, "cannot read %s or %s %s\n", db.c_str(), queriesPath.c_str(),
                error.c_str());
        return 1;
    }
    std::vector<Query> queries;
    for (const std::string& line : listLines(list)) {
        std::vector<std::string> fields = splitTabs(line);
        Query q;
        q.kind = fields[0];
        // A line without a tab gets an empty text and is then rejected as an empty query below.
        q.text = fields.size() > 1 ? fields[1] : "";
        std::istringstream words(q.text);
        for (std::string word; words >> word;) q.words.push_back(word);
        q.phrase = q.kind == "phrase";
        if (q.words.empty()) {
            fprintf(stderr, "empty query: %s\n", line.c_str());
            return 1;
        }
        queries.push_back(q);
    }
    SetSearchLibrary(&library);
    std::vector<std::pair<std::string, std::string>> files;
    for (const FolderLibrary::Book& book : library.books())
        files.emplace_back(book.id, library.IndexFilePath(book.id));

    // Times in milliseconds, one value per pass in each vector. returned and matches come from the
    // warm-up, excerptBytes grows over the timed passes, and hitCount holds the last pass.
    struct Timing {
        std::vector<double> full, hits, load;
        size_t returned = 0, matches = 0, excerptBytes = 0, hitCount = 0;
    };
    std::vector<Timing> timings(queries.size());
    LibrarySearch search(library);
    // Warm-up, with each query's matching pages.
    for (size_t i = 0; i < queries.size(); ++i) {
        const Query& q = queries[i];
        // Untimed, so the cost of first use, such as reading files from disk, falls outside the
        // timed passes.
        search.run(q.words, q.phrase, 10);
        timings[i].returned = search.best().size();
        QueryTerms terms(q.words, q.phrase);
        for (const auto& file : files)
            timings[i].matches +=
                DocumentSearch(file.first, file.second, nullptr).MatchingPages(terms).size();
    }
    for (int pass = 0; pass < passes; ++pass) {
        // Queries run inside passes, so the repeats of one query are spread over the run and a
        // short disturbance does not hit them all.
        for (size_t i = 0; i < queries.size(); ++i) {
            const Query& q = queries[i];
            Timing& t = timings[i];
            double begun = now();
            // First measurement: the search with its ranked results, including the making of the
            // excerpts, whose sizes are added up.
            search.run(q.words, q.phrase, 10);
            for (const LibrarySearch::Ranked& hit : search.best())
                t.excerptBytes += MarkedExcerpt(*hit.result).size();
            t.full.push_back((now() - begun) * 1000);

            begun = now();
            // Second measurement: the terms are prepared anew inside the timed part, then hits are
            // counted book by book without excerpts.
            QueryTerms terms(q.words, q.phrase);
            size_t hits = 0;
            for (const auto& file : files)
                hits += DocumentSearch(file.first, file.second, nullptr).CountHits(terms);
            t.hits.push_back((now() - begun) * 1000);

            begun = now();
            // Third measurement: loading alone, to be subtracted from the second one later.
            for (const auto& file : files) DocumentSearch(file.first, file.second, nullptr).Load();
            t.load.push_back((now() - begun) * 1000);
            // Assigned, not added, so the total at the end counts the hits of one pass.
            t.hitCount = hits;
        }
    }
    FILE* out = fopen(outPath.c_str(), "w");
    if (!out) {
        fprintf(stderr, "cannot write %s\n", outPath.c_str());
        return 1;
    }
    std::map<std::string, std::vector<double>> load, matching, results;
    for (size_t i = 0; i < queries.size(); ++i) {
        const Timing& t = timings[i];
        // Columns written: kind, text, median and fastest full time, results returned, matching
        // pages, median time up to the hits. The fastest time needs at least one pass, which main
        // makes sure of.
        const double full = median(t.full), hits = median(t.hits), loaded = median(t.load);
        fprintf(out, "%s\t%s\t%.4f\t%.4f\t%zu\t%zu\t%.4f\n", queries[i].kind.c_str(),
                queries[i].text.c_str(), full, *std::min_element(t.full.begin(), t.full.end()),
                t.returned, t.matches, hits);
        load[queries[i].kind].push_back(loaded);
        // Splits the time by subtraction: with full 5, hits 3 and load 1 ms, matching is 2 and
        // results are 2. The medians come from separate measurements and can cross slightly, hence
        // the floor of 0.
        matching[queries[i].kind].push_back(std::max(0.0, hits - loaded));
        results[queries[i].kind].push_back(std::max(0.0, full - hits));
    }
    fclose(out);
    // Where the time goes, per kind: the median of the per-query medians.
    for (const auto& kind : load) {
        // The three maps were filled together and share their keys, so the lookups find existing
        // entries. std::map puts the kinds in sorted order.
        printf("%s: load %.3f ms, matching %.3f ms, Results and excerpts %.3f ms\n",
               kind.first.c_str(), median(kind.second), median(matching[kind.first]),
               median(results[kind.first]));
    }
    // Read after the last pass, so the figures include the warm-up.
    const IndexCacheStats stats = GetIndexCacheStats();
    size_t hits = 0, excerptBytes = 0;
    for (const Timing& t : timings) {
        // hits covers one pass, while excerpt_bytes covers them all: 500 bytes per pass and 3
        // passes print 1500.
        hits += t.hitCount;
        excerptBytes += t.excerptBytes;
    }
    printf(
        "{\"engine\":\"qzx\",\"queries\":%zu,\"passes\":%d,\"hits\":%zu,"
        "\"excerpt_bytes\":%zu,\"index_loads\":%llu,\"cache_bytes\":%zu}\n",
        queries.size(), passes, hits, excerptBytes, static_cast<unsigned long long>(stats.loads),
        stats.bytes);
    SetSearchLibrary(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setlocale(LC_CTYPE, "C.UTF-8");
    // Set before either command makes files: index files and folders are closed to group and
    // others.
    umask(077);
    // argc counts the program name, so 4 means the command and exactly two arguments; more or
    // fewer lead to the usage text.
    if (argc == 4 && std::string(argv[1]) == "build")
        return build(argv[2], argv[3]);
    if (argc == 6 && std::string(argv[1]) == "query")
        return query(argv[2], argv[3], std::max(1, atoi(argv[4])), argv[5]);
    fprintf(stderr,
            "usage: qzx_peer build DB MANIFEST\n"
            "       qzx_peer query DB QUERIES PASSES OUT.tsv\n");
    return 1;
}
