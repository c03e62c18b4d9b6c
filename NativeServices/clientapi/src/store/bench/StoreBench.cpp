// The librarian against plain SQLite: N rows of a library table written and committed, then
// read back from the cache and from the database, each figure beside the same work done with
// prepared sqlite3 statements in one transaction. Every figure is the median of several
// repetitions (5 unless --benchmark_repetitions says otherwise); prints the medians and the
// ratio librarian/raw for each N.
//
// "store_bench --profile=write|read|rawwrite|rawread N" runs one librarian write (or uncached
// read) of N rows, or the same with plain SQLite, and nothing else, for a profiler: the work is
// in the functions librarianWrite, librarianRead, rawWrite and rawRead.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DatabaseSchema.h"
#include "Librarian.h"

using QZInternal::Librarian;

namespace {

// rawWrite and rawRead spell this table name out in their SQL, so a change here must be made there
// too.
const char* const kTable = "LibraryProductV2";
// Set once by main before anything calls freshPath, which builds its names in this directory.
std::string g_dir;
std::vector<std::string> g_files;

// The database file itself, then the side files SQLite may keep next to it: rollback journal,
// write-ahead log and the log's shared memory.
const char* const kSuffixes[] = {"", "-journal", "-wal", "-shm"};

// A new database file name; the files of earlier runs are removed to keep the disk use low.
std::string freshPath() {
    // The callers close the previous database before they come here, since its files are deleted.
    // Removing a side file that was never made just fails, and the result is ignored.
    for (const std::string& old : g_files) {
        for (const char* suffix : kSuffixes) {
            std::remove((old + suffix).c_str());
        }
    }
    g_files.clear();
    std::string path = g_dir + "/bench" + std::to_string(g_files.size() + 1) + ".db";
    g_files.push_back(path);
    return path;
}

std::string uid(int i) {
    return "product-" + std::to_string(i);
}

struct Fields {
    std::string ean;
    std::string publisher;
    int pageCount;
    double rating;
    std::string synopsis;
};

// The same i gives the same values, so both sides store equal data. For i = 100: ean
// "9781000000100", publisher "Publisher 3" (100 % 97), 200 pages and rating 3.0 (1.0 + 20 / 10.0).
// Page counts run from 100 to 999 and ratings from 1.0 to 4.9.
Fields fieldsOf(int i) {
    return {"978" + std::to_string(1000000000 + i), "Publisher " + std::to_string(i % 97),
            100 + i % 900, 1.0 + (i % 40) / 10.0,
            "A short synopsis of book number " + std::to_string(i)};
}

// ---------------------------------------------------------------------------------------------
// Librarian

void openLibrarian(const std::string& path) {
    Librarian* lib = Librarian::getInstance();
    lib->init(path);
    lib->release();
}

void closeLibrarian() {
    Librarian* lib = Librarian::getInstance();
    lib->clear();
    lib->shutdown(false);
    lib->release();
}

// Not inlined, so that a profiler can collect exactly this work.
__attribute__((noinline)) void librarianWrite(int n) {
    // One guard spans the loop and one commit ends it, the counterpart of the single BEGIN and
    // COMMIT in rawWrite. The commit is inside the measured function, so its cost is part of the
    // figure.
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    QZInternal::DBTable& table = guard.getLib()[kTable];
    for (int i = 0; i < n; ++i) {
        // Made inside the measured loop here and in rawWrite alike, so the cost of building the
        // strings falls on both sides.
        Fields f = fieldsOf(i);
        QZInternal::DBRow& row = table[uid(i)];
        row["ean"] = f.ean;
        row["publisher"] = f.publisher;
        row["pageCount"] = f.pageCount;
        row["avgRating"] = f.rating;
        row["shortSynopsis"] = f.synopsis;
    }
    guard->commit(true);
}

// Reads every column that librarianWrite sets and folds them into a sum, which the callers give to
// DoNotOptimize so that the reads can't be dropped. Row 0 adds 13 + 11 + 100 + 1 + 33 = 158: three
// text lengths, the page count and the rating cut to an integer.
__attribute__((noinline)) long long librarianRead(int n) {
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    QZInternal::DBTable& table = guard.getLib()[kTable];
    long long sum = 0;
    for (int i = 0; i < n; ++i) {
        QZInternal::DBRow& row = table[uid(i)];
        sum += static_cast<long long>(row["ean"].getString().size() +
                                      row["publisher"].getString().size()) +
               row["pageCount"].getInt() + static_cast<long long>(row["avgRating"].getDouble()) +
               static_cast<long long>(row["shortSynopsis"].getString().size());
    }
    return sum;
}

void BM_LibrarianWrite(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Each iteration starts with an empty database, so every row is new; creating and closing
        // it is kept out of the time.
        state.PauseTiming();
        openLibrarian(freshPath());
        state.ResumeTiming();
        librarianWrite(n);
        state.PauseTiming();
        closeLibrarian();
        state.ResumeTiming();
    }
}

void BM_LibrarianReadCached(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    // Set up once outside the loop, which is not timed; the iterations then all read the same
    // rows.
    openLibrarian(freshPath());
    librarianWrite(n);  // the written rows stay cached
    for (auto _ : state) {
        benchmark::DoNotOptimize(librarianRead(n));
    }
    closeLibrarian();
}

void BM_LibrarianReadUncached(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    openLibrarian(freshPath());
    librarianWrite(n);
    for (auto _ : state) {
        state.PauseTiming();
        // Clearing before every pass is what sets this apart from the cached benchmark: without it
        // the rows left by the write or by the previous pass would be read again. It is done with
        // the clock stopped.
        Librarian* lib = Librarian::getInstance();
        lib->clear();
        lib->release();
        state.ResumeTiming();
        benchmark::DoNotOptimize(librarianRead(n));
    }
    closeLibrarian();
}

// ---------------------------------------------------------------------------------------------
// Plain SQLite: the same schema, prepared statements, one transaction

sqlite3* rawOpen(const std::string& path) {
    // The caller owns the connection and closes it with sqlite3_close.
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, QZInternal::db_create_sql, nullptr, nullptr, nullptr);
    return db;
}

__attribute__((noinline)) void rawWrite(sqlite3* db, int n) {
    // Without an explicit transaction SQLite would commit each insert by itself, and the figure
    // would measure n commits instead of one.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO LibraryProductV2 (qz_uid, qz_created, qz_modified, qz_deleted, "
                       "ean, publisher, pageCount, avgRating, shortSynopsis) VALUES "
                       "(?, ?, ?, '0', ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    // Seconds turned into milliseconds by appending three zeros to the text (12 becomes "12000").
    // Taken once, so all rows share it as creation and modification time.
    std::string now = std::to_string(time(nullptr)) + "000";
    for (int i = 0; i < n; ++i) {
        Fields f = fieldsOf(i);
        std::string id = uid(i);
        // Numbers are bound as text too, and SQLite applies each column's affinity when it stores
        // them. to_string writes a double with six decimals, so 3.0 is bound as "3.000000".
        std::string pages = std::to_string(f.pageCount);
        std::string rating = std::to_string(f.rating);
        // Parameters count from 1 and skip qz_deleted, which is a literal in the statement, so ean
        // is number 4. SQLITE_TRANSIENT makes SQLite copy the bytes at the call.
        sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, f.ean.data(), static_cast<int>(f.ean.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, f.publisher.data(), static_cast<int>(f.publisher.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, pages.data(), static_cast<int>(pages.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 7, rating.data(), static_cast<int>(rating.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 8, f.synopsis.data(), static_cast<int>(f.synopsis.size()),
                          SQLITE_TRANSIENT);
        sqlite3_step(insert);
        // A statement that has been stepped must be reset before it can be bound again. The old
        // bindings survive the reset, but the next round replaces all eight.
        sqlite3_reset(insert);
    }
    // Finalized here because sqlite3_close refuses to close a connection that still has
    // statements.
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// The plain counterpart of librarianRead: one statement prepared once, one lookup per uid, and the
// same sum. Preparing it is part of the measured work.
__attribute__((noinline)) long long rawRead(sqlite3* db, int n) {
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT ean, publisher, pageCount, avgRating, shortSynopsis FROM "
                       "LibraryProductV2 WHERE qz_uid = ?",
                       -1, &select, nullptr);
    long long sum = 0;
    for (int i = 0; i < n; ++i) {
        std::string id = uid(i);
        sqlite3_bind_text(select, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        // A uid that isn't found adds nothing to the sum.
        if (sqlite3_step(select) == SQLITE_ROW) {
            // Result columns count from 0, unlike parameters. The texts are copied into strings
            // because SQLite's pointers end with the reset below.
            std::string ean(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
            std::string publisher(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
            std::string synopsis(reinterpret_cast<const char*>(sqlite3_column_text(select, 4)));
            sum += static_cast<long long>(ean.size() + publisher.size() + synopsis.size()) +
                   atoi(reinterpret_cast<const char*>(sqlite3_column_text(select, 2))) +
                   static_cast<long long>(
                       atof(reinterpret_cast<const char*>(sqlite3_column_text(select, 3))));
        }
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    return sum;
}

void BM_RawWrite(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Opening the database and creating the schema stay outside the time, as in
        // BM_LibrarianWrite.
        state.PauseTiming();
        sqlite3* db = rawOpen(freshPath());
        state.ResumeTiming();
        rawWrite(db, n);
        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
}

void BM_RawRead(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    // One connection serves the write and all the passes, so pages SQLite has cached on it can be
    // used again.
    sqlite3* db = rawOpen(freshPath());
    rawWrite(db, n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rawRead(db, n));
    }
    sqlite3_close(db);
}

// The names given here are looked up again by main's table of pairs; a renamed entry would
// silently lose its line there.
void registerAll() {
    struct Entry {
        const char* name;
        void (*fn)(benchmark::State&);
    } entries[] = {
        {"LibrarianWrite", BM_LibrarianWrite},
        {"RawWrite", BM_RawWrite},
        {"LibrarianReadCached", BM_LibrarianReadCached},
        {"LibrarianReadUncached", BM_LibrarianReadUncached},
        {"RawRead", BM_RawRead},
    };
    for (const Entry& entry : entries) {
        // main prints its ratios for these same two sizes, so the two lists must be changed
        // together.
        for (int n : {1000, 100000}) {
            // The iteration count is fixed, 10 for 1000 rows and 1 for 100000, instead of being
            // chosen by the library. The time unit set here is also the one the ratio table
            // prints.
            benchmark::RegisterBenchmark(entry.name, entry.fn)
                ->Arg(n)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(n >= 100000 ? 1 : 10)
                ->ComputeStatistics("min", [](const std::vector<double>& v) {
                    return *std::min_element(v.begin(), v.end());
                });
        }
    }
}

// Keeps the console output and remembers the median time per iteration of each benchmark,
// keyed by its name and argument ("RawRead/1000").
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // The library computes aggregates only from two repetitions on, so with a single one nothing
    // is remembered and the ratio table stays empty.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                // Built from the function name and argument alone, as the full run name also
                // carries the iteration count, which main's lookups don't have.
                medians[run.run_name.function_name + "/" + run.run_name.args] =
                    run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> medians;
};

// One librarian write, or one uncached read after a write, of n rows; "rawwrite" and "rawread"
// do the same with plain SQLite.
int profile(const char* what, int n) {
    // The raw kinds are handled first and return, so the librarian is never opened for them.
    if (std::strncmp(what, "raw", 3) == 0) {
        sqlite3* db = rawOpen(freshPath());
        if (std::strcmp(what, "rawread") == 0) {
            rawWrite(db, n);
            benchmark::DoNotOptimize(rawRead(db, n));
        } else {
            rawWrite(db, n);
        }
        sqlite3_close(db);
        return 0;
    }
    openLibrarian(freshPath());
    if (std::strcmp(what, "read") == 0) {
        librarianWrite(n);
        Librarian* lib = Librarian::getInstance();
        // Drops the rows that the write left cached, so that the read below goes to the database.
        lib->clear();
        lib->release();
        benchmark::DoNotOptimize(librarianRead(n));
    } else if (std::strcmp(what, "write") == 0) {
        librarianWrite(n);
    } else {
        std::fprintf(stderr, "--profile=write|read|rawwrite|rawread N\n");
        // main passes this on as the exit status.
        return 2;
    }
    closeLibrarian();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A TMPDIR that is set but empty counts as unset and gives "/tmp".
    const char* tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/qzstorebench.XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable, NUL-terminated buffer and not
    // the string's c_str().
    std::vector<char> buffer(base.begin(), base.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    g_dir = buffer.data();

    // Exactly one option and N. "--profile=" has 10 characters, so argv[1] + 10 is the kind of
    // work: "--profile=rawread" gives "rawread".
    if (argc == 3 && std::strncmp(argv[1], "--profile=", 10) == 0) {
        int rc = profile(argv[1] + 10, std::atoi(argv[2]));
        // Called for its side effect, the removal of the run's files: rmdir only removes an empty
        // directory. The name it returns is never created.
        freshPath();
        rmdir(g_dir.c_str());
        return rc;
    }

    // Medians of five repetitions unless the caller asks for another number.
    std::vector<char*> args(argv, argv + argc);
    bool repetitionsGiven = false;
    for (int i = 1; i < argc; ++i) {
        // Compares the 23 characters of the option's name only, so any number given after it
        // counts.
        repetitionsGiven =
            repetitionsGiven || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    }
    // Arrays rather than literals because the argument list holds non-const char pointers, and
    // static so that they outlast the call.
    static char repetitions[] = "--benchmark_repetitions=5";
    static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    // The repetitions of the librarian and of plain SQLite alternate, so that a change in the
    // machine's load falls on both sides of a ratio.
    static char interleaved[] = "--benchmark_enable_random_interleaving=true";
    if (!repetitionsGiven) {
        args.push_back(repetitions);
    }
    args.push_back(aggregatesOnly);
    args.push_back(interleaved);
    // Taken before the null terminator is added, as argc doesn't count it. Initialize changes the
    // count when it removes the options it knows.
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    registerAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nlibrarian / raw sqlite3 (median time per run, ms)\n");
    std::printf("%-16s %8s %12s %12s %8s\n", "work", "N", "librarian", "raw", "ratio");
    // RawRead stands against both librarian reads, since plain SQLite has no separate row cache to
    // compare with.
    struct Pair {
        const char* work;
        const char* librarian;
        const char* raw;
    } pairs[] = {
        {"write+commit", "LibrarianWrite", "RawWrite"},
        {"cached read", "LibrarianReadCached", "RawRead"},
        {"uncached read", "LibrarianReadUncached", "RawRead"},
    };
    for (const Pair& pair : pairs) {
        for (int n : {1000, 100000}) {
            std::string suffix = "/" + std::to_string(n);
            auto lib = reporter.medians.find(std::string(pair.librarian) + suffix);
            auto raw = reporter.medians.find(std::string(pair.raw) + suffix);
            // Both medians are needed for a ratio.
            if (lib == reporter.medians.end() || raw == reporter.medians.end()) {
                continue;  // filtered out
            }
            // Above 1 the librarian is slower: 6 ms against 4 ms prints 1.50.
            std::printf("%-16s %8d %12.3f %12.3f %8.2f\n", pair.work, n, lib->second, raw->second,
                        lib->second / raw->second);
        }
    }
    benchmark::Shutdown();
    // Deletes the last database's files and leaves one fresh name in g_files, so front() below
    // exists even when no benchmark ran.
    freshPath();
    for (const char* suffix : kSuffixes) {
        std::remove((g_files.front() + suffix).c_str());
    }
    rmdir(g_dir.c_str());
    return 0;
}
