// qzindex: indexes books into a folder and searches them.
//
//   qzindex build DIR [--force] BOOK|FOLDER...   index each EPUB and PDF into DIR
//   qzindex search DIR [--phrase] [-n N] WORD...  the best N hits of all books
//
// Exit codes: 0 all done; 1 usage or nothing could be done; 2 some books were left out (each is
// named with its reason).
#include <dirent.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "FolderLibrary.h"
#include "IndexReader.h"
#include "Kit.h"
#include "KitBookSource.h"
#include "LibrarySearch.h"
#include "Logger.h"
#include "RmsdkDocument.h"
#include "VersionRecord.h"

using namespace QzIndexer;

namespace {

// Seconds on the steady clock, which setting the system time does not shift. The value means
// nothing alone; callers subtract two of them.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns the exit code for a usage error, so main can write "return usage()".
int usage() {
    fprintf(stderr,
            "usage: qzindex build DIR [--force] BOOK|FOLDER...\n"
            "       qzindex search DIR [--phrase] [-n N] WORD...\n");
    return 1;
}

// Compares the name's last characters with a suffix and ignores case, so "A.EPUB" passes. Only the
// name is lowered: a suffix added here must be written in lower case.
bool isBookName(const std::string& name) {
    auto ends = [&name](const char* suffix) {
        const size_t n = std::strlen(suffix);
        // Without this test a name shorter than the suffix would make name.size() - n wrap around
        // to a huge index.
        if (name.size() < n)
            return false;
        for (size_t i = 0; i < n; ++i) {
            // For "a.pdf" the size is 5 and n is 4, so the comparison starts at index 1. The cast
            // matters for bytes above 127: tolower is undefined for negative values other than
            // EOF.
            if (tolower(static_cast<unsigned char>(name[name.size() - n + i])) != suffix[i])
                return false;
        }
        return true;
    };
    return ends(".epub") || ends(".pdf");
}

// The EPUB and PDF files of a folder tree, in name order; links to folders are not followed.
void collectBooks(const std::string& folder, int depth, std::vector<std::string>& books) {
    // The starting folder has depth 0, so 17 levels are read; what lies deeper is passed over
    // without a message.
    if (depth > 16)
        return;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        // Skips hidden names and with them "." and "..", which would otherwise send the recursion
        // back into this folder or up to its parent.
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    }
    // Closed before the recursion, so a deep tree does not hold one open handle per level.
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat status;
        // lstat describes a link itself, so a link to a folder fails the S_ISDIR test below. The
        // later stat follows links, which lets a link to a regular book file in.
        if (lstat(path.c_str(), &status) != 0)
            continue;
        // Tested before the name, so a folder called "x.epub" is walked and not taken for a book.
        if (S_ISDIR(status.st_mode)) {
            collectBooks(path, depth + 1, books);
        } else if (isBookName(name) && stat(path.c_str(), &status) == 0 &&
                   S_ISREG(status.st_mode)) {
            books.push_back(path);
        }
    }
}

// True if the path is a folder already or could be made. A file of that name gives false, and so
// does a missing parent, because mkdir makes one level.
bool makeFolder(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0)
        return S_ISDIR(status.st_mode);
    return mkdir(path.c_str(), 0777) == 0;
}

// The full path with links resolved, or an empty string when realpath fails, for instance because
// nothing has that name.
std::string absolute(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// For "/a/b.pdf" rfind gives 2 and the name starts at 3. Without a slash, npos + 1 wraps to 0 and
// the whole string is returned.
std::string baseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Gathers the books first, then takes them one at a time through a single writer. A book that
// cannot be indexed is counted and the loop goes on; the library is saved once at the end.
int build(const std::string& dir, bool force, const std::vector<std::string>& inputs) {
    std::vector<std::string> books;
    for (const std::string& input : inputs) {
        struct stat status;
        const std::string path = absolute(input);
        if (path.empty() || stat(path.c_str(), &status) != 0) {
            fprintf(stderr, "%s: not found\n", input.c_str());
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            collectBooks(path, 0, books);
        } else {
            // A file named by the user is taken whatever its ending; the check by name applies to
            // files found in folders.
            books.push_back(path);
        }
    }
    if (books.empty()) {
        fprintf(stderr, "no EPUB or PDF book to index\n");
        return 1;
    }
    FolderLibrary library(dir);
    std::string error;
    if (!library.load(&error)) {
        fprintf(stderr, "%s: %s\n", dir.c_str(), error.c_str());
        return 1;
    }
    // Inside the index folder, so that the rename to the final name stays on one file system:
    // rename cannot move a file across two.
    const std::string temporary = dir + "/tmp";
    if (!makeFolder(temporary)) {
        fprintf(stderr, "%s: cannot be made\n", temporary.c_str());
        return 1;
    }

    RmsdkDocument writer;
    std::string opening;
    // The opener ignores the name it is handed and reads the captured variable "opening". The loop
    // must therefore set that variable before it calls createIndex.
    writer.setBookOpener([&](const std::string&, std::string* why) -> std::unique_ptr<IndexSource> {
        return KitBookSource::Open(opening, why);
    });
    const double start = now();
    size_t built = 0, kept = 0, failed = 0;
    uint64_t words = 0;
    const size_t count = books.size();
    for (size_t i = 0; i < count; ++i) {
        const std::string id = library.add(books[i]);
        const std::string target = library.IndexFilePath(id);
        const std::string name = baseName(books[i]);
        // The existence of the index file alone decides. A book that changed after it was indexed
        // needs --force to be indexed again.
        if (!force && access(target.c_str(), F_OK) == 0) {
            printf("(%zu/%zu) %s: index kept\n", i + 1, count, name.c_str());
            ++kept;
            continue;
        }
        const std::string partial = temporary + "/" + IndexFileName(id);
        opening = books[i];
        const double begun = now();
        // The rename runs only after createIndex succeeded, and it replaces an older index in one
        // step. Until then the older file stays in place, even with --force.
        const bool ok =
            writer.createIndex(partial, id) && rename(partial.c_str(), target.c_str()) == 0;
        if (!ok) {
            // A failed build leaves nothing under the index's name.
            unlink(partial.c_str());
            // An empty failure() is read as "the writer had no complaint", which leaves the rename
            // as the step that failed.
            printf("(%zu/%zu) %s: not indexed: %s\n", i + 1, count, name.c_str(),
                   writer.failure().empty() ? "the index could not be installed"
                                            : writer.failure().c_str());
            ++failed;
        } else {
            // What the writer knows of the file it wrote replaces any record of the one before.
            KeepWrittenVersionRecord(target, writer.writtenRecord());
            const uint64_t units = writer.lastReport().occurrences;
            words += units;
            printf("(%zu/%zu) %s: %llu words, %.2f s\n", i + 1, count, name.c_str(),
                   static_cast<unsigned long long>(units), now() - begun);
            ++built;
        }
        // Output to a pipe or file is buffered in blocks; without the flush, progress on a long
        // run would appear late.
        fflush(stdout);
    }
    // rmdir removes an empty folder only, so anything left in it keeps it in place; the result is
    // ignored.
    rmdir(temporary.c_str());
    // Reached even if books failed, so the entries of the others are written. If saving fails the
    // exit code is 1, although index files have been installed.
    if (!library.save(&error)) {
        fprintf(stderr, "%s: %s\n", dir.c_str(), error.c_str());
        return 1;
    }
    // The three counters add up to count, since each pass of the loop raises exactly one of them.
    printf("indexed %zu of %zu books (%zu kept, %zu failed): %llu words in %.2f s\n", built, count,
           kept, failed, static_cast<unsigned long long>(words), now() - start);
    return failed ? 2 : 0;
}

// Runs the search, then checks the index files in a second step to report the books left out.
// Those do not stop the output of hits; they turn the exit code into 2.
int search(const std::string& dir, bool phrase, size_t best,
           const std::vector<std::string>& terms) {
    FolderLibrary library(dir);
    std::string error;
    if (!library.load(&error)) {
        fprintf(stderr, "%s: %s\n", dir.c_str(), error.c_str());
        return 1;
    }
    if (library.books().empty()) {
        fprintf(stderr, "%s: no books indexed (qzindex build %s BOOK...)\n", dir.c_str(),
                dir.c_str());
        return 1;
    }
    // Registers a pointer to a local object. It is cleared before the function ends, so a new
    // early return between the two calls would have to clear it as well.
    SetSearchLibrary(&library);
    const double start = now();
    LibrarySearch run(library);
    run.run(terms, phrase, best);
    // Taken here so that the checks of the index files and the printing below do not count as
    // search time.
    const double seconds = now() - start;
    // Books without a usable index are named: by the checks of their headers, or by what the
    // search found when it read them.
    size_t skipped = 0;
    for (const FolderLibrary::Book& book : library.books()) {
        const std::string path = library.IndexFilePath(book.id);
        std::string failure;
        if (access(path.c_str(), F_OK) != 0) {
            printf("%s: left out: no index\n", baseName(book.path).c_str());
            // Assigns and tests in one step: an empty string from IndexRefusal means the index is
            // accepted, any other text is the reason printed.
            ++skipped;
        } else if (!(failure = IndexRefusal(path)).empty()) {
            printf("%s: left out: its index is refused: %s\n", baseName(book.path).c_str(),
                   failure.c_str());
            ++skipped;
        }
    }
    std::string query;
    // Puts a space before each term but the first: "red" and "fox" give "red fox".
    for (const std::string& term : terms) query += (query.empty() ? "" : " ") + term;
    printf("%s \"%s\": %zu hits in %zu books, %.1f ms\n", phrase ? "phrase" : "words",
           query.c_str(), run.hitCount(), library.books().size() - skipped, seconds * 1000);
    int rank = 0;
    // hit.book is a position in library.books(), not a book id, so that list must stay as it was
    // during the search.
    for (const LibrarySearch::Ranked& hit : run.best()) {
        const Result& result = *hit.result;
        printf("%d. %s, page %s", ++rank, baseName(library.books()[hit.book].path).c_str(),
               result.hitPageName().c_str());
        if (!result.hitChapterName().empty())
            printf(", \"%s\"", result.hitChapterName().c_str());
        printf(", score %.2f\n   %s\n", result.score(), MarkedExcerpt(result).c_str());
    }
    SetSearchLibrary(nullptr);
    return skipped ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Sets the character type category alone; number formatting keeps the "C" locale, with a point
    // in decimals.
    setlocale(LC_CTYPE, "C.UTF-8");
    // Takes away the rights of group and others: a folder made with 0777 ends up as 0700. It has
    // to come before the first file or folder is made.
    umask(077);
    // QZ_VERSION_RECORDS=0: no records beside the index files read or written (benchmarks).
    if (const char* records = getenv("QZ_VERSION_RECORDS"))
        SetVersionRecords(std::strcmp(records, "0") != 0);
    if (argc < 3)
        return usage();
    const std::string command = argv[1];
    const std::string dir = argv[2];
    std::vector<std::string> rest(argv + 3, argv + argc);
    if (command == "build") {
        bool force = false;
        std::vector<std::string> inputs;
        for (const std::string& arg : rest) {
            // The option is recognised at any position after DIR. A book that really has this name
            // can be given as "./--force".
            if (arg == "--force") {
                force = true;
            } else {
                inputs.push_back(arg);
            }
        }
        // The inputs are tested first, so a call without books does not leave a new folder behind.
        if (inputs.empty() || !makeFolder(dir))
            return usage();
        // The log lies in the index folder, which is why makeFolder comes before this call.
        QZUtil::Logger::initializeLoggerInstance((dir + "/qzindex.log").c_str(),
                                                 QZUtil::kLogLevel_Info, QZUtil::kLogType_File);
        dp::platformInit(0xFFFFFFFF);
        dp::documentRegisterEPUB();
        dp::documentRegisterPDF();
        // The result is held in a variable so that the logger is shut down before main returns.
        int status = build(dir, force, inputs);
        QZUtil::Logger::shutdownLoggerInstance();
        return status;
    }
    if (command == "search") {
        bool phrase = false;
        size_t best = 10;
        std::vector<std::string> terms;
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == "--phrase") {
                phrase = true;
            } else if (rest[i] == "-n" && i + 1 < rest.size()) {
                // The value is at least 1: "25" gives 25, while "0", "-5" and "abc" (which strtol
                // reads as 0) give 1. A "-n" at the very end has no value after it and is taken as
                // a search word.
                best = static_cast<size_t>(std::max(1L, strtol(rest[++i].c_str(), nullptr, 10)));
            } else {
                terms.push_back(rest[i]);
            }
        }
        if (terms.empty())
            return usage();
        // Searching does not make the folder; a mistyped DIR ends here, before the logger opens a
        // file in it.
        if (access(dir.c_str(), F_OK) != 0) {
            fprintf(stderr, "%s: not found\n", dir.c_str());
            return 1;
        }
        QZUtil::Logger::initializeLoggerInstance((dir + "/qzindex.log").c_str(),
                                                 QZUtil::kLogLevel_Info, QZUtil::kLogType_File);
        int status = search(dir, phrase, best, terms);
        QZUtil::Logger::shutdownLoggerInstance();
        return status;
    }
    return usage();
}
