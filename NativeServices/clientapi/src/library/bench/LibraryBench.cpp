// Opening a user's library through the object model against plain SQLite. A store file of N
// products (library item, item state, catalogue record with one title, three annotations each
// with its position) is made untimed; then, timed, every live item is enumerated and each
// product's "dateAdded", "status", title, notes and note positions are read: once through
// Product from an empty row and product cache, once again with both caches filled, and once
// with prepared sqlite3 statements in one read transaction. Prints the times and the ratios
// object model / plain for N = 1,000 and 10,000.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Librarian.h"
#include "Product.h"
#include "SearchIndexes.h"

using QZInternal::Librarian;

namespace {

const int kSizes[] = {1000, 10000};
const int kNotesPerBook = 3;

std::string g_dir;
std::map<int, std::string> g_files;

const char* const kSuffixes[] = {"", "-journal", "-wal", "-shm"};

// What a pass reads, summed so that both readers can be compared and nothing is optimised away.
struct Digest {
    long long bytes = 0;
    long long status = 0;
    long long notes = 0;
    bool operator==(const Digest& o) const {
        return bytes == o.bytes && status == o.status && notes == o.notes;
    }
};

// ---------------------------------------------------------------------------------------------
// The store file

class Inserter {
  public:
    Inserter(sqlite3* db, const std::string& sql) {
        sqlite3_prepare_v2(db, sql.c_str(), -1, &m_statement, nullptr);
    }
    ~Inserter() { sqlite3_finalize(m_statement); }
    void run(const std::vector<std::string>& values) {
        for (size_t i = 0; i < values.size(); ++i) {
            sqlite3_bind_text(m_statement, static_cast<int>(i + 1), values[i].data(),
                              static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
        }
        sqlite3_step(m_statement);
        sqlite3_reset(m_statement);
    }

  private:
    sqlite3_stmt* m_statement = nullptr;
};

// Identifiers of the generated rows: as long as the generator's, but never two alike (the
// generator repeats itself beyond 256 identifiers in one millisecond, which a bulk load exceeds).
std::string uid(const char* kind, int book, int k = 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%-6.6s%010d%010d", kind, book, k);
    return text;
}

void generate(const std::string& path, int n) {
    {
        // The store makes the file with its schema.
        Librarian* lib = Librarian::getInstance();
        lib->init(path);
        lib->shutdown(false);
        lib->release();
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    const std::string stamps = "qz_created, qz_modified, qz_deleted, qz_uid";
    Inserter item(db, "INSERT INTO LibraryItemV2 (" + stamps +
                          ", qz_ean, dateAdded) VALUES (1, 1, 0, ?, ?, ?)");
    Inserter state(db, "INSERT INTO LibraryItemStateV2 (" + stamps +
                           ", qz_ean, ean, status) VALUES (1, 1, 0, ?, ?, ?, ?)");
    Inserter info(db, "INSERT INTO LibraryProductV2 (" + stamps +
                          ", ean, publisher) VALUES (1, 1, 0, ?, ?, 'Publisher')");
    Inserter title(db, "INSERT INTO qzr_titles (" + stamps + ", titles) VALUES (1, 1, 0, ?, ?)");
    Inserter note(db, "INSERT INTO AnnotationV1 (" + stamps +
                          ", ean, note, created, modified) VALUES (1, 1, 0, ?, ?, ?, ?, ?)");
    Inserter position(db, "INSERT INTO AnnotationPostitionV1 (" + stamps +
                              ", startAbsOffset, endAbsOffset) VALUES (1, 1, 0, ?, ?, ?)");
    Inserter link(db,
                  "INSERT INTO qz_internal_link_table (p_name, p_id, c_name, c_id, p_fieldname) "
                  "VALUES (?, ?, ?, ?, ?)");
    for (int i = 0; i < n; ++i) {
        std::string ean = std::to_string(9780000000000LL + i);
        std::string itemId = uid("item", i);
        std::string stateId = uid("state", i);
        std::string titleId = uid("title", i);
        std::string added = std::to_string(1600000000000LL + i * 1000LL);
        item.run({itemId, ean, added});
        state.run({stateId, ean, ean, i % 7 == 0 ? "3" : "1"});
        // The synchronisation gives the catalogue record its item's identifier.
        info.run({itemId, ean});
        link.run({"LibraryItemV2", itemId, "LibraryProductV2", itemId, "item"});
        title.run({titleId, "The title of book number " + std::to_string(i)});
        link.run({"LibraryProductV2", itemId, "qzr_titles", titleId, "titles"});
        for (int k = 0; k < kNotesPerBook; ++k) {
            std::string noteId = uid("note", i, k);
            std::string positionId = uid("pos", i, k);
            std::string chapter = "chapter" + std::to_string(k + 1) + ".xhtml";
            note.run({noteId, ean, "A note of the reader on page " + std::to_string(k * 17), added,
                      added});
            position.run({positionId, "qzk1|e|" + std::to_string(k) + "|120|3|" + chapter,
                          "qzk1|e|" + std::to_string(k) + "|180|0|" + chapter});
            link.run({"AnnotationV1", noteId, "AnnotationPostitionV1", positionId, "rmsdkPostion"});
        }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // The file as the object model leaves it after its first search, for both readers.
    Librarian* lib = Librarian::getInstance();
    lib->init(path);
    QZClient::SearchIndexes::Ensure(*lib);
    lib->shutdown(false);
    lib->release();
}

// ---------------------------------------------------------------------------------------------
// Object model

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

void emptyCaches() {
    Librarian* lib = Librarian::getInstance();
    lib->clear();
    lib->release();
    QZUtil::AutoScopedCriticalSection lock(QZClient::Product::s_cacheCS);
    QZClient::Product::s_cache.clear();
}

// With oneGuard the pass runs under one librarian guard with a read transaction, as the plain
// reader runs in one; without it every store access takes its own lock and SQLite file lock.
Digest objectModelPass(bool oneGuard) {
    Digest digest;
    Librarian::LibrarianAutoLockAndTransaction pass(oneGuard, oneGuard);
    std::list<std::string> items;
    {
        Librarian::LibrarianAutoLockAndTransaction guard(false, false);
        items = guard
                    ->search(QZClient::SearchCriteria("LibraryItemV2", "qz_deleted",
                                                      QZClient::SEARCH_EQUAL, "0"),
                             QZClient::SortCriteria("", "", QZClient::SORT_ASC))
                    .second;
    }
    for (const std::string& id : items) {
        QZClient::Product product(QZClient::QZValue("LibraryItemV2", id, "qz_ean").getString());
        digest.bytes += static_cast<long long>(product["dateAdded"].getString().size());
        digest.status += product["status"].getInt();
        std::list<std::string> titles;
        product.getTitles(titles);
        if (!titles.empty()) {
            digest.bytes += static_cast<long long>(titles.front().size());
        }
        std::list<QZClient::Annotation> notes;
        product.getAnnotations(notes);
        for (const QZClient::Annotation& note : notes) {
            QZClient::AnnotationPosition position = note.position();
            digest.bytes +=
                static_cast<long long>(note.getNote().size() + position.getStartAbsOffset().size() +
                                       position.getEndAbsOffset().size());
            ++digest.notes;
        }
    }
    return digest;
}

// ---------------------------------------------------------------------------------------------
// Plain SQLite

class Statement {
  public:
    Statement(sqlite3* db, const char* sql) {
        sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    void bind(const std::string& value) {
        sqlite3_reset(m_statement);
        sqlite3_bind_text(m_statement, 1, value.data(), static_cast<int>(value.size()),
                          SQLITE_STATIC);
    }
    bool step() { return sqlite3_step(m_statement) == SQLITE_ROW; }
    std::string text(int column) {
        const unsigned char* text = sqlite3_column_text(m_statement, column);
        return text ? std::string(reinterpret_cast<const char*>(text),
                                  sqlite3_column_bytes(m_statement, column))
                    : std::string();
    }
    int integer(int column) { return sqlite3_column_int(m_statement, column); }

  private:
    sqlite3_stmt* m_statement = nullptr;
};

Digest plainPass(sqlite3* db) {
    Digest digest;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    {
        Statement items(db,
                        "SELECT qz_uid, qz_ean, dateAdded FROM LibraryItemV2 WHERE qz_deleted = "
                        "0 ORDER BY qz_uid");
        Statement state(db,
                        "SELECT status FROM LibraryItemStateV2 WHERE qz_ean = ? AND qz_deleted = "
                        "0 ORDER BY qz_uid LIMIT 1");
        Statement info(db,
                       "SELECT c_id FROM qz_internal_link_table WHERE p_name = 'LibraryItemV2' "
                       "AND p_id = ? AND p_fieldname = 'item' ORDER BY c_id LIMIT 1");
        Statement title(db,
                        "SELECT t.titles FROM qz_internal_link_table l JOIN qzr_titles t ON "
                        "t.qz_uid = l.c_id WHERE l.p_name = 'LibraryProductV2' AND l.p_id = ? AND "
                        "l.p_fieldname = 'titles' ORDER BY l.c_id");
        Statement notes(db,
                        "SELECT qz_uid, note FROM AnnotationV1 WHERE ean = ? AND qz_deleted = 0 "
                        "ORDER BY qz_uid");
        Statement position(db,
                           "SELECT p.startAbsOffset, p.endAbsOffset FROM qz_internal_link_table l "
                           "JOIN AnnotationPostitionV1 p ON p.qz_uid = l.c_id WHERE l.p_name = "
                           "'AnnotationV1' AND l.p_id = ? AND l.p_fieldname = 'rmsdkPostion' "
                           "ORDER BY l.c_id LIMIT 1");
        while (items.step()) {
            std::string ean = items.text(1);
            digest.bytes += static_cast<long long>(items.text(2).size());
            state.bind(ean);
            if (state.step()) {
                digest.status += state.integer(0);
            }
            std::string id = items.text(0);
            info.bind(id);
            if (info.step()) {
                std::string infoId = info.text(0);
                title.bind(infoId);
                if (title.step()) {
                    digest.bytes += static_cast<long long>(title.text(0).size());
                }
            }
            notes.bind(ean);
            while (notes.step()) {
                std::string noteId = notes.text(0);
                digest.bytes += static_cast<long long>(notes.text(1).size());
                position.bind(noteId);
                if (position.step()) {
                    digest.bytes +=
                        static_cast<long long>(position.text(0).size() + position.text(1).size());
                }
                ++digest.notes;
            }
        }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return digest;
}

// ---------------------------------------------------------------------------------------------
// Runs

std::map<int, Digest> g_expected;

void check(benchmark::State& state, int n, const Digest& digest) {
    auto expected = g_expected.find(n);
    if (expected == g_expected.end()) {
        g_expected[n] = digest;
    } else if (!(expected->second == digest)) {
        std::fprintf(stderr, "N=%d: %lld/%lld/%lld against %lld/%lld/%lld\n", n, digest.bytes,
                     digest.status, digest.notes, expected->second.bytes, expected->second.status,
                     expected->second.notes);
        state.SkipWithError("the readers disagree on what the library holds");
    }
}

// range(0): N; range(1): 1 for one guard around the pass.
void BM_ObjectModelCold(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    bool oneGuard = state.range(1) != 0;
    openLibrarian(g_files[n]);
    Digest digest;
    for (auto _ : state) {
        state.PauseTiming();
        emptyCaches();
        state.ResumeTiming();
        digest = objectModelPass(oneGuard);
    }
    check(state, n, digest);
    closeLibrarian();
}

void BM_ObjectModelWarm(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    bool oneGuard = state.range(1) != 0;
    openLibrarian(g_files[n]);
    emptyCaches();
    objectModelPass(oneGuard);
    Digest digest;
    for (auto _ : state) {
        digest = objectModelPass(oneGuard);
    }
    check(state, n, digest);
    closeLibrarian();
}

void BM_Plain(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    sqlite3* db = nullptr;
    sqlite3_open_v2(g_files[n].c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    plainPass(db);
    Digest digest;
    for (auto _ : state) {
        digest = plainPass(db);
    }
    check(state, n, digest);
    sqlite3_close(db);
}

struct Run {
    const char* name;
    void (*function)(benchmark::State&);
    int guard;
    bool large;  // also run at the largest N
} const kRuns[] = {
    {"Plain", BM_Plain, 0, true},
    {"ModelCold", BM_ObjectModelCold, 0, true},
    {"ModelColdGuarded", BM_ObjectModelCold, 1, false},
    {"ModelWarm", BM_ObjectModelWarm, 0, true},
};

void registerAll() {
    for (const Run& run : kRuns) {
        for (int n : kSizes) {
            bool large = n >= 10000;
            if (large && !run.large) {
                continue;
            }
            // At the largest N a pass of the object model takes minutes (each lookup of the
            // store also walks every cached row of its table): one repetition there.
            benchmark::RegisterBenchmark(run.name, run.function)
                ->Args({n, run.guard})
                ->Unit(benchmark::kMillisecond)
                ->Iterations(large ? 1 : 3)
                ->Repetitions(large ? 1 : 5)
                ->ReportAggregatesOnly(true);
        }
    }
}

// Keeps the console output and remembers each run's median time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // One repetition reports no aggregates.
            if (run.aggregate_name == "median" || run.repetitions == 1) {
                times[run.run_name.function_name + "/" + run.run_name.args] =
                    run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/qzlibrarybench.XXXXXX";
    std::vector<char> buffer(base.begin(), base.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    g_dir = buffer.data();
    for (int n : kSizes) {
        g_files[n] = g_dir + "/library" + std::to_string(n) + ".db";
        generate(g_files[n], n);
    }

    benchmark::Initialize(&argc, argv);
    registerAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nobject model / plain sqlite3 (ms per pass, median of the repetitions)\n");
    std::printf("%-18s %8s %10s %8s\n", "reader", "N", "ms", "ratio");
    for (int n : kSizes) {
        auto plain = reporter.times.find(std::string("Plain/") + std::to_string(n) + "/0");
        if (plain == reporter.times.end()) {
            continue;  // filtered out
        }
        for (const Run& run : kRuns) {
            auto found = reporter.times.find(std::string(run.name) + "/" + std::to_string(n) + "/" +
                                             std::to_string(run.guard));
            if (found != reporter.times.end()) {
                std::printf("%-18s %8d %10.2f %8.2f\n", run.name, n, found->second,
                            found->second / plain->second);
            }
        }
    }
    benchmark::Shutdown();
    for (const auto& file : g_files) {
        for (const char* suffix : kSuffixes) {
            std::remove((file.second + suffix).c_str());
        }
    }
    rmdir(g_dir.c_str());
    return 0;
}
