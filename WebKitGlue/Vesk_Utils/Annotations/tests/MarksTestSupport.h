// Notes and bookmarks as the store holds them, for the tests of the collections and the
// document manager: a product of the library with its book, and stored marks with chosen forms.
#pragma once

#include <string>
#include <vector>

#include "Annotation.h"
#include "Bookmark.h"
#include "GlueTestSupport.h"
#include "Kit.h"

namespace markstest {

using gluetest::AddLibraryProduct;
using gluetest::Flush;

struct StoredNote {
    StoredNote(std::string start = std::string(), std::string end = std::string(),
               std::string data = std::string())
        : startOffset(std::move(start)), endOffset(std::move(end)), positionData(std::move(data)) {}
    std::string startOffset, endOffset;  // the position record's strings; both empty: none made
    std::string positionData;            // the link's name; empty: no link record
    std::string style = "solid:yellow";
    std::string author;
};
// A note of the EAN as the synchronisation stores it; answers its identifier.
std::string AddStoredNote(const std::string& ean, const StoredNote& note);
// Many at once, in one commit; answers their identifiers.
std::vector<std::string> AddStoredNotes(const std::string& ean,
                                        const std::vector<StoredNote>& notes);
std::string AddStoredBookmark(const std::string& ean, const std::string& location,
                              const std::string& snippet = std::string());

// Whether the store's cache holds a change of the row (a write that synchronises).
bool RowChanged(const std::string& table, const std::string& id);
// The identifier of the note's position or link record; empty when it has none.
std::string PositionRecord(const std::string& noteId);
std::string LinkRecord(const std::string& noteId);
bool Deleted(const std::string& table, const std::string& id);

// The book of the tests: five pages of known text; location strings are caret offsets.
dpfake::Book FivePages();
// The caret offset of page i's start in FivePages.
int64_t PageStart(int page);

}  // namespace markstest
