// `tessaly search`: the best hits of the library's index files, and with notes the matches of
// the user's notes, tags and links per book.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "VeskU_Search.h"

namespace Tessaly {

struct SearchRequest {
    std::vector<std::string> words;
    bool phrase = false;
    bool notes = false;
    size_t best = 10;
    // Prints the note matches; the note search needs the application services' note calls,
    // which a program links only where they exist.
    std::function<void(const SearchRequest&, FILE*)> printNotes;
    // Hears the search's start and end besides the reader's own sink (which stops it on Ctrl-C).
    VeskUI_ISearchEventSync* sink = nullptr;
};

// The matches of the user's notes, tags and links per book (VeskU_SearchUGC).
void PrintNoteMatches(const SearchRequest& request, FILE* out);

// Over the open store; prints to out (complaints to err) and keeps the printed hits for
// `tessaly read --hit`. Books still without an index are counted (or, when their build failed,
// named with the reason) and the others searched. 0 when something was searched, 1 when the library
// has no book, 2 when some book's index was refused, 130 when Ctrl-C stopped the search (nothing is
// printed of it then).
int Search(const SearchRequest& request, FILE* out, FILE* err = stderr);

}  // namespace Tessaly
