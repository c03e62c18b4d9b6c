// The books of the Debian book packages that tests and benchmarks open: the real books of the
// kit's checks, the glue's, the indexer's and the programs'.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qztest {

struct PackagedBook {
    std::string package;
    std::string path;      // the file itself, symbolic links resolved
    bool gzipped = false;  // a .pdf.gz
    bool epub = false;
};

// Names a book by its path in test output.
void PrintTo(const PackagedBook& book, std::ostream* out);
// The book's file name with every character but letters and digits as '_', for test names.
std::string testNameOf(const PackagedBook& book);

// Every EPUB, PDF and gzipped PDF the packages install, each file once, in package order.
std::vector<PackagedBook> packagedBooks();
const std::vector<std::string>& bookPackages();

// The smallest plain EPUB (or, with epub false, uncompressed PDF) of the packages; empty when
// none is installed.
std::string smallestPackagedBook(bool epub);
// The packaged book whose path ends with the suffix ("/R-data.pdf"); an empty path when none.
PackagedBook packagedBookEndingWith(const std::string& suffix);

// Runs a program (looked up on PATH) with its output streams on /dev/null: its exit status, -1
// when it could not run or was killed.
int runQuietly(const std::vector<std::string>& argv);

// Decompresses a .gz file into dir and answers the new file's path; empty on failure.
std::string gunzipInto(const std::string& path, const std::string& dir);

}  // namespace qztest
