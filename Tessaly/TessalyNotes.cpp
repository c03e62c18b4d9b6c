/*
 * Prints the note part of a search's answer. The library's note search is run with the request's
 * words and phrase setting, and its matches come back grouped by book. A line with the totals is
 * written first, then a block per book in which each match has its score, its page and the fields
 * that matched, with the matching spans marked.
 */
#include <map>

#include "BookState.h"
#include "LibrarySearch.h"
#include "ReaderLibrary.h"
#include "TessalyApp.h"
#include "TessalySearch.h"
#include "VeskU_SearchUGC.h"

namespace Tessaly {

void PrintNoteMatches(const SearchRequest& request, FILE* out) {
    // Keyed by book identifier, so the books print in the order of their identifiers, not by their
    // best score.
    std::map<std::string, std::vector<VeskU_SearchUgcMatchDetails>> found;
    VeskU_SearchUGC(request.words, {}, {}, QzIndexer::kSearchResultsSortOrder_Relevance, false,
                    request.phrase, found);
    size_t count = 0;
    for (const auto& book : found) count += book.second.size();
    std::fprintf(out, "notes: %zu matches in %zu books\n", count, found.size());
    // The keys are looked up in a match's m_matches, and the order here is the order of the
    // printed lines.
    static const std::vector<std::pair<std::string, std::string>> fields = {
        {"annotationText", "note"},
        {"linkTitle", "link title"},
        {"linkDescription", "link description"},
        {"linkUrl", "link"}};
    for (const auto& book : found) {
        std::fprintf(out, "%s:\n", OneLine(BookName(book.first)).c_str());
        for (const VeskU_SearchUgcMatchDetails& match : book.second) {
            const VeskU_AnnotationItem& note = match.m_annotation;
            std::string where = note.m_pageName.empty() ? "" : ", page " + note.m_pageName;
            std::fprintf(out, "   score %.2f%s\n", match.m_score, OneLine(where).c_str());
            // Only these two fields have their text at hand. A match in linkTitle or
            // linkDescription finds no entry here and prints "(matched)".
            const std::map<std::string, std::string> texts = {{"annotationText", note.getNote()},
                                                              {"linkUrl", LinkUrlOf(note)}};
            for (const auto& field : fields) {
                auto pairs = match.m_matches.find(field.first);
                if (pairs == match.m_matches.end())
                    continue;
                std::vector<std::pair<size_t, size_t>> spans;
                for (const auto& pair : pairs->second) spans.emplace_back(pair.start, pair.end);
                auto text = texts.find(field.first);
                std::fprintf(out, "      %s: %s\n", field.second.c_str(),
                             text == texts.end()
                                 ? "(matched)"
                                 : OneLine(QzIndexer::MarkSpans(text->second, spans)).c_str());
            }
            if (match.m_matches.count("tag"))
                std::fprintf(out, "      tags: %s\n", OneLine(note.getTags()).c_str());
        }
    }
}

}  // namespace Tessaly
