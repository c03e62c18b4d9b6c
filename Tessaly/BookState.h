// A book of the reader's library as the user is told of it: its state from the indexer's files
// (its index, the record of a failed build, the pill, the in-progress marker) and its name.
#pragma once

#include <string>

namespace Tessaly {

// A book's state, as the indexer's files tell it.
struct BookState {
    enum Kind {
        kIndexed,      // its index file is in place
        kFailed,       // its last build failed; `reason` says why
        kHung,         // it hung the indexer once: it is never built again
        kInterrupted,  // a build of it did not finish (the process ended during it)
        kWaiting,      // none of these yet
    } kind = kWaiting;
    std::string reason;
};
// In words: "indexed", "not indexed: <reason>", "not indexed: the indexer hung on it once (it is
// not tried again)", "waiting: its last build did not finish ...", "waiting".
std::string DescribeState(const BookState& state);

// From the indexer's files for the book.
BookState StateOf(const std::string& ean);

// "Title (file)"; the file alone when the title is the file's name (a book without a title).
std::string BookName(const std::string& ean);

}  // namespace Tessaly
