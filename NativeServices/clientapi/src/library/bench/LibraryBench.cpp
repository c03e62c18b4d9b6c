// Opening a user's library through the object model against plain SQLite. A store file of N
// products (library item, item state, catalogue record with one title, three annotations each
// with its position) is made untimed. Timed, the live items are listed through
// Products::Find in the order they were added, as the host lists them, and each product's
// "dateAdded", "status", title, notes and note positions are read:
//   cold     through the object model from an empty row and product cache, every store access
//            taking its own lock (as a host's calls do);
//   guarded  the same under one librarian guard with its transaction;
//   warm     the same again with both caches as the cold pass left them;
//   plain    prepared sqlite3 statements in one read transaction over the same file, reading
//            the same rows (one lookup per product and record, as a plain program would).
// All readers sum what they read, and the sums must agree. After one untimed warm-up pass of
// each reader, the readers take turns in every repetition (the order rotating), so that a
// change of machine load falls on all of them; the figure of each is the median of its
// repetitions, and the ratio is that median over the plain reader's median.
//
// library_bench [--books=1000,10000,100000] [--repetitions=N] [--readers=plain,cold,...]
//   --repetitions defaults to 7 below 100,000 books and 5 from there on.
//   --profile=cold|warm|plain --books=N runs that reader once after the warm-up and nothing
//   else, for a profiler (the timed work is in timedModelPass and plainPass).
//   --file=PATH (one size only) reads the library at PATH, making it there first when missing,
//   and keeps it: a profiler then runs on the pass alone, without the generation.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "Librarian.h"
#include "Product.h"
#include "Products.h"
#include "SearchIndexes.h"

using QZInternal::Librarian;

namespace {

const int kNotesPerBook = 3;
const char* const kSuffixes[] = {"", "-journal", "-wal", "-shm"};

double nowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a pass reads, summed so that the readers can be compared and nothing is optimised away.
struct Digest {
    long long bytes = 0;
    long long status = 0;
    long long notes = 0;
    long long books = 0;
    bool operator==(const Digest& o) const {
        return bytes == o.bytes && status == o.status && notes == o.notes && books == o.books;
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
        // Added in an order other than that of the identifiers.
        std::string added = std::to_string(1600000000000LL + ((i * 7919LL) % n) * 1000LL);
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

// With oneGuard the pass runs under one librarian guard with a transaction; without it every
// store access takes its own lock and SQLite file lock.
Digest modelPass(bool oneGuard) {
    Digest digest;
    Librarian::LibrarianAutoLockAndTransaction pass(oneGuard, oneGuard);
    const QZClient::SearchCriteria live("LibraryItemV2", "qz_deleted", QZClient::SEARCH_EQUAL, "0");
    const QZClient::SortCriteria added("LibraryItemV2", "dateAdded", QZClient::SORT_ASC);
    for (QZClient::Product& product : QZClient::Products().Find(live, added)) {
        ++digest.books;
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

// The timed passes, apart from the untimed ones, for a profiler to tell them apart.
__attribute__((noinline)) Digest timedModelPass(bool oneGuard) {
    return modelPass(oneGuard);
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

// The rows the object model reads, each looked up as the model's own rules find it: the live
// items by the time they were added; the first live state of the EAN; the catalogue record
// under the item's "item" link and its titles; the live notes of the EAN, each with the first
// position under its "rmsdkPostion" link.
Digest plainPass(sqlite3* db) {
    Digest digest;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    {
        Statement items(db,
                        "SELECT qz_uid, qz_ean, dateAdded FROM LibraryItemV2 WHERE qz_deleted = "
                        "0 ORDER BY dateAdded ASC");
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
            ++digest.books;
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

struct Reader {
    const char* name;
    // Runs one timed pass into the digest and returns its time; setup and teardown untimed.
    std::function<double(Digest&)> pass;
};

using benchfigures::median;
using benchfigures::parseList;

bool wanted(const std::string& list, const std::string& name) {
    if (list.empty()) {
        return true;
    }
    std::string padded = "," + list + ",";
    return padded.find("," + name + ",") != std::string::npos;
}

struct Figure {
    int books;
    std::string reader;
    double ms;
    double low;
    double high;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes{1000, 10000, 100000};
    int repetitions = 0;
    std::string readers;
    std::string profile;
    std::string kept;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--books=", 8) == 0) {
            sizes = parseList(arg + 8);
        } else if (std::strncmp(arg, "--repetitions=", 14) == 0) {
            repetitions = std::atoi(arg + 14);
        } else if (std::strncmp(arg, "--readers=", 10) == 0) {
            readers = arg + 10;
        } else if (std::strncmp(arg, "--profile=", 10) == 0) {
            profile = arg + 10;
        } else if (std::strncmp(arg, "--file=", 7) == 0) {
            kept = arg + 7;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--books=N,...] [--repetitions=N] [--readers=plain,cold,"
                         "guarded,warm] [--profile=cold|warm|plain] [--file=PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    if (!kept.empty() && sizes.size() != 1) {
        std::fprintf(stderr, "--file takes one --books size\n");
        return 2;
    }
    const char* tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/qzlibrarybench.XXXXXX";
    std::vector<char> buffer(base.begin(), base.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = buffer.data();

    std::vector<Figure> figures;
    bool agreed = true;
    for (int n : sizes) {
        const std::string path = kept.empty() ? dir + "/library" + std::to_string(n) + ".db" : kept;
        if (kept.empty() || access(kept.c_str(), F_OK) != 0) {
            generate(path, n);
        }
        openLibrarian(path);
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);

        const std::vector<Reader> all{
            {"plain",
             [db](Digest& d) {
                 double start = nowMs();
                 d = plainPass(db);
                 return nowMs() - start;
             }},
            {"cold",
             [](Digest& d) {
                 emptyCaches();
                 double start = nowMs();
                 d = timedModelPass(false);
                 return nowMs() - start;
             }},
            {"guarded",
             [](Digest& d) {
                 emptyCaches();
                 double start = nowMs();
                 d = timedModelPass(true);
                 return nowMs() - start;
             }},
            {"warm",
             [](Digest& d) {
                 // The caches as a cold pass leaves them.
                 emptyCaches();
                 modelPass(false);
                 double start = nowMs();
                 d = timedModelPass(false);
                 return nowMs() - start;
             }},
        };
        std::vector<const Reader*> chosen;
        for (const Reader& reader : all) {
            if (profile.empty() ? wanted(readers, reader.name) : profile == reader.name) {
                chosen.push_back(&reader);
            }
        }
        int reps = profile.empty() ? (repetitions > 0 ? repetitions : (n >= 100000 ? 5 : 7)) : 1;

        // Warm-up: each reader once, its digest the one the others must match.
        Digest expected;
        bool first = true;
        std::map<std::string, std::vector<double>> times;
        for (const Reader* reader : chosen) {
            Digest digest;
            reader->pass(digest);
            if (first) {
                expected = digest;
                first = false;
            } else if (!(digest == expected)) {
                agreed = false;
            }
        }
        if (profile.empty()) {
            for (int r = 0; r < reps; ++r) {
                for (size_t k = 0; k < chosen.size(); ++k) {
                    const Reader* reader = chosen[(k + static_cast<size_t>(r)) % chosen.size()];
                    Digest digest;
                    times[reader->name].push_back(reader->pass(digest));
                    if (!(digest == expected)) {
                        agreed = false;
                        std::fprintf(
                            stderr, "N=%d %s: %lld/%lld/%lld/%lld against %lld/%lld/%lld/%lld\n", n,
                            reader->name, digest.books, digest.bytes, digest.status, digest.notes,
                            expected.books, expected.bytes, expected.status, expected.notes);
                    }
                }
            }
        }
        for (const Reader* reader : chosen) {
            const std::vector<double>& t = times[reader->name];
            if (!t.empty()) {
                figures.push_back({n, reader->name, median(t),
                                   *std::min_element(t.begin(), t.end()),
                                   *std::max_element(t.begin(), t.end())});
            }
        }
        sqlite3_close(db);
        closeLibrarian();
        emptyCaches();
        if (kept.empty()) {
            for (const char* suffix : kSuffixes) {
                std::remove((path + suffix).c_str());
            }
        }
        if (!profile.empty()) {
            break;
        }
    }
    rmdir(dir.c_str());

    if (!figures.empty()) {
        std::printf(
            "object model / plain sqlite3: ms per pass, median of interleaved repetitions "
            "(lowest-highest), after one warm-up pass each\n\n");
        std::printf(
            "| books | reader | ms | range | us per book | ratio |\n|---|---|---|---|---|---|\n");
        for (const Figure& f : figures) {
            double plain = 0;
            for (const Figure& p : figures) {
                if (p.books == f.books && p.reader == "plain") {
                    plain = p.ms;
                }
            }
            // Per book, so that growth beyond the library's size shows across the sizes.
            std::printf("| %d | %s | %.1f | %.1f-%.1f | %.1f | ", f.books, f.reader.c_str(), f.ms,
                        f.low, f.high, f.books > 0 ? f.ms * 1000.0 / f.books : 0.0);
            if (plain > 0) {
                std::printf("%.2f |\n", f.ms / plain);
            } else {
                std::printf("- |\n");
            }
        }
    }
    if (!agreed) {
        std::fprintf(stderr, "the readers disagree on what the library holds\n");
        return 1;
    }
    return 0;
}
