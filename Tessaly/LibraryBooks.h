// The books of the reader's library as `tessaly` adds, lists and removes them: each added
// where it lies; a file changed in place indexed again under its entry; a moved file followed,
// a copy refused; each book's state from the indexer's files; a book removed with what the
// indexer made for it, its file left where it lies.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "BookState.h"

namespace Tessaly {

struct AddResult {
    enum Kind {
        kAdded,    // a new entry
        kPresent,  // the entry of this file, unchanged
        kChanged,  // the entry of this file, whose content changed: indexed again
        kMoved,    // the entry of this content, whose file had gone: it follows the file
        kCopy,     // the content of another entry whose file is still there: not added
        kRefused,  // not added; `message` says why
    } kind = kRefused;
    std::string ean;      // the entry the file stands for (empty when refused)
    std::string message;  // one line for the user; empty for kPresent
};

// The library's sideloaded books by file, made once for a run of additions.
class LibraryFiles {
  public:
    LibraryFiles();
    // Adds the book file (an absolute path) or finds its entry.
    AddResult Add(const std::string& path);
    // The entry whose file is at the path (followed through links), or "".
    std::string EntryOf(const std::string& path) const;

  private:
    std::map<std::string, std::string> m_byPath;    // real path to EAN
    std::map<std::string, std::string> m_byDigest;  // the content's digest to EAN
};

// `tessaly list`: a line per book (identifier, state, title and file, and why it has no index),
// then the counts. 0; 1 when the library has no book.
int ListBooks(FILE* out);

// `tessaly remove`: each book named by its identifier or its file leaves the library with its
// index, extras and page images; its file stays. 0; 2 when one names no book of the library.
int RemoveBooks(const std::vector<std::string>& names, FILE* out);

}  // namespace Tessaly
