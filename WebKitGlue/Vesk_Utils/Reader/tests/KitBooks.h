// The packaged books the reading view's kit tests open.
#pragma once

#include <sys/stat.h>

#include <string>

#include "PackagedBooks.h"

namespace readertest {

// The smallest plain EPUB (or PDF) the book packages install; empty when there is none.
inline std::string SmallestPackagedBook(bool epub) {
    std::string best;
    off_t bestSize = 0;
    for (const kittest::PackagedBook& book : kittest::packagedBooks()) {
        struct stat st;
        if (book.epub != epub || book.gzipped || stat(book.path.c_str(), &st) != 0)
            continue;
        if (best.empty() || st.st_size < bestSize) {
            best = book.path;
            bestSize = st.st_size;
        }
    }
    return best;
}

}  // namespace readertest
