// The books of the Debian book packages the kit is checked and measured on.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kittest {

struct PackagedBook {
    std::string package;
    std::string path;  // the file itself, symbolic links resolved
    bool gzipped;      // a .pdf.gz
    bool epub;
};

// Names a book by its path in test output.
void PrintTo(const PackagedBook& book, std::ostream* out);
// The book's file name with every character but letters and digits as '_', for test names.
std::string testNameOf(const PackagedBook& book);

// The text units of a text by the kit's rules, as the index writer walks them (next(0x17)): to
// compare the kit's text with MuPDF's own tool's.
std::vector<std::string> textUnitsOf(const std::string& utf8Text);

// Every EPUB, PDF and gzipped PDF the packages install, each file once, in package order.
std::vector<PackagedBook> packagedBooks();
const std::vector<std::string>& bookPackages();

// Runs a program (looked up on PATH) with its output streams on /dev/null: its exit status, -1
// when it could not run or was killed.
int runQuietly(const std::vector<std::string>& argv);

// Decompresses a .gz file into dir and answers the new file's path; empty on failure.
std::string gunzipInto(const std::string& path, const std::string& dir);

}  // namespace kittest
