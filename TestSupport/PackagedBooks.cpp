/*
 * Finds real EPUB and PDF files in installed Debian packages, for tests to use as input.
 * packagedBooks() asks dpkg for each package's files and keeps the books among them; the two
 * lookups after it filter that list, and each call builds it anew. A package that is not installed
 * merely adds no books, so callers must expect an empty result. The other functions run a program
 * without output, make a test name from a path and unpack a gzipped book.
 */
#include "PackagedBooks.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <set>

extern char** environ;

namespace qztest {
namespace {

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of PackagedBook.
void PrintTo(const PackagedBook& book, std::ostream* out) {
    *out << book.path;
}

int runQuietly(const std::vector<std::string>& argv) {
    // The pointers lead into argv's own strings, which outlive the call. argv needs at least the
    // program name, which is looked up on PATH.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // -1 stands for a program that did not start or was ended by a signal, apart from exit codes 0
    // to 255.
    if (spawned != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// GoogleTest takes only letters, digits and underscores in parameter names: "/a/my-book.pdf.gz"
// gives "my_book_pdf_gz". Equal file names in different folders give the same result.
std::string testNameOf(const PackagedBook& book) {
    std::string name = book.path.substr(book.path.rfind('/') + 1);
    for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

const std::vector<std::string>& bookPackages() {
    static const std::vector<std::string> packages{
        "live-manual-epub", "ubuntu-packaging-guide-epub", "ubuntu-packaging-guide-pdf",
        "c++-annotations-pdf", "r-doc-pdf"};
    return packages;
}

std::vector<PackagedBook> packagedBooks() {
    std::vector<PackagedBook> books;
    std::set<std::string> seen;
    for (const std::string& package : bookPackages()) {
        // The package names are our own constants, never outside input.
        std::string command = "dpkg -L " + package + " 2>/dev/null";
        FILE* list = popen(command.c_str(), "r");
        if (!list)
            continue;
        char line[PATH_MAX];
        while (fgets(line, sizeof line, list)) {
            // fgets keeps the newline, which would defeat the suffix tests below.
            std::string path(line);
            while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
            bool epub = endsWith(path, ".epub");
            bool gzipped = endsWith(path, ".pdf.gz");
            if (!epub && !gzipped && !endsWith(path, ".pdf"))
                continue;
            char real[PATH_MAX];
            struct stat st;
            // dpkg also lists folders, links and files that may be absent from the disk; only what
            // resolves to a regular file passes.
            if (!realpath(path.c_str(), real) || stat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
                continue;
            }
            // Two listed names for one file give one book, under the package that came first.
            if (!seen.insert(real).second)
                continue;
            books.push_back(PackagedBook{package, real, gzipped, epub});
        }
        pclose(list);
    }
    return books;
}

std::string smallestPackagedBook(bool epub) {
    std::string best;
    off_t bestSize = 0;
    for (const PackagedBook& book : packagedBooks()) {
        struct stat st;
        if (book.epub != epub || book.gzipped || stat(book.path.c_str(), &st) != 0)
            continue;
        // Of equally small books the first one stays; an empty answer means there was none.
        if (best.empty() || st.st_size < bestSize) {
            best = book.path;
            bestSize = st.st_size;
        }
    }
    return best;
}

PackagedBook packagedBookEndingWith(const std::string& suffix) {
    for (const PackagedBook& book : packagedBooks()) {
        if (endsWith(book.path, suffix))
            return book;
    }
    return PackagedBook{};
}

std::string gunzipInto(const std::string& path, const std::string& dir) {
    std::string to = dir + "/" + path.substr(path.rfind('/') + 1);
    if (endsWith(to, ".gz"))
        to.erase(to.size() - 3);
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in)
        return std::string();
    FILE* out = fopen(to.c_str(), "wb");
    bool ok = out != nullptr;
    char buffer[1 << 16];
    int n;
    // gzread gives 0 at the end and a negative number on an error, so only n == 0 counts as
    // success. n is read afterwards only if ok held, which means it was set.
    while (ok && (n = gzread(in, buffer, sizeof buffer)) > 0) {
        ok = fwrite(buffer, 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
    }
    ok = ok && n == 0;
    gzclose(in);
    // Buffered data may reach the disk only here, so a failed close fails the whole copy.
    if (out && fclose(out) != 0)
        ok = false;
    return ok ? to : std::string();
}

}  // namespace qztest
