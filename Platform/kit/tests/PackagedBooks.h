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

// Every EPUB, PDF and gzipped PDF the packages install, each file once, in package order.
std::vector<PackagedBook> packagedBooks();
const std::vector<std::string>& bookPackages();

// Decompresses a .gz file into dir and answers the new file's path; empty on failure.
std::string gunzipInto(const std::string& path, const std::string& dir);

}  // namespace kittest
