/*
 * One process-wide pointer, set and read atomically, through which searches reach the library's
 * books and notes.
 */
#include "SearchLibrary.h"

#include <atomic>

namespace QzIndexer {
namespace {

std::atomic<SearchLibrary*> g_library{nullptr};

}  // namespace

void SetSearchLibrary(SearchLibrary* library) {
    g_library.store(library);
}

SearchLibrary* GetSearchLibrary() {
    return g_library.load();
}

}  // namespace QzIndexer
