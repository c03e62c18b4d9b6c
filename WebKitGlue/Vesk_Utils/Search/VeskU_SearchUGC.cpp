/*
 * Searches the user's notes for a query and collects the matching ones per book, with the places
 * of the matches and a score. VeskU_SearchUGC builds the query, drops deleted notes and those of
 * other books or styles, gathers the text, link and tags of each one left, and runs
 * SearchUGCForOneTerm for each query text and then its stem. FindTermInString finds the places,
 * AddStartStopPairs keeps a place from counting twice, and CompareUgcSearchResults orders each
 * book's notes at the end.
 */
#include "VeskU_SearchUGC.h"

#include <algorithm>
#include <list>
#include <set>
#include <unordered_set>

#include "FindCriteria.h"
#include "Librarian.h"
#include "LibraryParams.h"
#include "ObjectTypes.h"
#include "QueryTerms.h"
#include "RecordLinks.h"
#include "RezaVadizNotes.h"
#include "StringUtils.h"
#include "VeskP_Text.h"
#include "VeskU_DocumentManager.h"
#include "VeskU_PositionData.h"
#include "VeskU_Search.h"
#include "VeskU_Strings.h"

using QzIndexer::HighlightStartStopPair;
using QzIndexer::SearchResultsSortOrder;

// VeskU_SearchUGC stores its order here when it lies between Relevance and PositionThenRelevance;
// for another order it leaves this value and the lists' sequence as they are.
std::atomic<QzIndexer::SearchResultsSortOrder> g_ugcSearchSortOrder{
    QzIndexer::kSearchResultsSortOrder_None};

namespace {

const char kAnnotationText[] = "annotationText";
const char kLinkUrl[] = "linkUrl";
const char kLinkTitle[] = "linkTitle";
const char kLinkDescription[] = "linkDescription";
const char kTag[] = "tag";
// Put as the end of a tag match, whose start is the tag's place in the tag list and not a text
// offset.
constexpr uint32_t kTagEnd = 0xFFFF;
constexpr size_t kLastOffset = 0xFFFF;  // pairs hold 16-bit offsets

// Notes removed by the user stay in the store until synchronised; they are not found.
std::unordered_set<std::string> deletedNotes() {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    const std::list<std::string> ids = guard.getLib().find(
        QZInternal::FindCriteria(QZClient::ObjectTypes::Annotation, "qz_deleted", "1"));
    return std::unordered_set<std::string>(ids.begin(), ids.end());
}

// The note's link, without making one for a note that has none.
void readLink(const QZClient::Annotation& note, std::string& url, std::string& title,
              std::string& description) {
    const std::string id = QZClient::RecordLinks::FirstChild(
        QZClient::ObjectTypes::Annotation, note.GetID(), QZClient::LinkFields::link);
    // The outputs stay as they were passed in; VeskU_SearchUGC passes empty strings, which match
    // nothing.
    if (id.empty())
        return;
    const QZClient::Link link(id);
    url = link.getUrl();
    VeskU_ParseLinkInfoString(link.getName(), title, description);
}

struct QueryTerm {
    std::string text;
    std::string stem;  // empty when the same as the text, or in phrase mode
};

std::vector<QueryTerm> queryOf(const std::vector<std::string>& terms, bool phrase) {
    std::vector<QueryTerm> query;
    // A phrase is one entry with term index 0, and matches only where single spaces part its
    // words: "tax", "law" becomes "tax law".
    if (phrase) {
        std::string joined;
        for (const std::string& term : terms) joined += (joined.empty() ? "" : " ") + term;
        query.push_back(QueryTerm{joined, std::string()});
        return query;
    }
    for (const std::string& term : terms) {
        QueryTerm entry{term, std::string()};
        std::string stem;
        if (QzIndexer::VeskU_Stemmer::s_stemmer._GetWordStem(term, stem) && stem != term)
            entry.stem = stem;
        query.push_back(entry);
    }
    return query;
}

}  // namespace

bool FindTermInString(const std::string& term, const std::string& text,
                      std::vector<HighlightStartStopPair>* out, int32_t termIndex) {
    if (term.empty() || text.empty())
        return false;
    // Offsets therefore count wide characters of the lower-cased text, not bytes of the UTF-8
    // input.
    const std::wstring needle = VeskU_ToLower(VeskP_Utf8ToWide(term.c_str()));
    const std::wstring haystack = VeskU_ToLower(VeskP_Utf8ToWide(text.c_str()));
    if (needle.empty())
        return false;
    bool found = false;
    // Matches may lie inside longer words but do not overlap: "aa" in "aaaa" gives 0 to 2 and 2 to
    // 4. The needle is not empty here, so each step moves on.
    for (size_t at = haystack.find(needle); at != std::wstring::npos;
         at = haystack.find(needle, at + needle.size())) {
        // Set before the limit check, so true can come without a pair: a first match of 5
        // characters at 65531 would end at 65536 and is not stored.
        found = true;
        // Past 16 bits an offset would point at other text.
        if (!out || at + needle.size() > kLastOffset)
            break;
        out->push_back(HighlightStartStopPair{
            static_cast<uint16_t>(at), static_cast<uint16_t>(at + needle.size()), termIndex});
    }
    return found;
}

size_t AddStartStopPairs(std::vector<HighlightStartStopPair>& destination,
                         const std::vector<HighlightStartStopPair>& source) {
    // Only the start identifies a place: the first pair there stays, whatever the end or term of a
    // later one. With 0 in destination and 0 and 8 in source, just 8 is added and 1 returned.
    std::unordered_set<uint16_t> starts;
    for (const HighlightStartStopPair& pair : destination) starts.insert(pair.start);
    size_t added = 0;
    for (const HighlightStartStopPair& pair : source) {
        if (starts.insert(pair.start).second) {
            destination.push_back(pair);
            ++added;
        }
    }
    return added;
}

void SearchUGCForOneTerm(const std::string& term, int32_t termIndex,
                         const std::map<std::string, std::string>& fields,
                         const std::vector<std::string>& tags, double& score,
                         VeskU_UgcMatches& matches, double weight) {
    std::vector<HighlightStartStopPair> found;
    for (const auto& field : fields) {
        found.clear();
        // The check for empty comes before matches[...], which would otherwise create an entry for
        // a field without pairs, and the caller takes a map with entries for a match.
        if (FindTermInString(term, field.second, &found, termIndex) && !found.empty())
            score += weight * static_cast<double>(AddStartStopPairs(matches[field.first], found));
    }
    found.clear();
    // A tag counts once however often it holds the term. The bound keeps its place within 16 bits
    // and below kTagEnd.
    for (size_t k = 0; k < tags.size() && k < kLastOffset; ++k) {
        if (FindTermInString(term, tags[k], nullptr, termIndex)) {
            found.push_back(HighlightStartStopPair{static_cast<uint16_t>(k),
                                                   static_cast<uint16_t>(kTagEnd), termIndex});
        }
    }
    if (!found.empty())
        score += weight * static_cast<double>(AddStartStopPairs(matches[kTag], found));
}

bool CompareUgcSearchResults(const VeskU_SearchUgcMatchDetails& a,
                             const VeskU_SearchUgcMatchDetails& b, SearchResultsSortOrder order) {
    auto position = [&a, &b] {
        return VeskU_ComparePagePositions(a.m_annotation.m_startPosition,
                                          b.m_annotation.m_startPosition);
    };
    // Higher scores and earlier positions come first; equal notes give false both ways, as a sort
    // requires of its comparison.
    switch (order) {
        case QzIndexer::kSearchResultsSortOrder_Relevance:
            return a.m_score > b.m_score;
        case QzIndexer::kSearchResultsSortOrder_Position:
            return position() < 0;
        case QzIndexer::kSearchResultsSortOrder_RelevanceThenPosition:
            return a.m_score != b.m_score ? a.m_score > b.m_score : position() < 0;
        case QzIndexer::kSearchResultsSortOrder_PositionThenRelevance: {
            const int side = position();
            return side != 0 ? side < 0 : a.m_score > b.m_score;
        }
        default:
            return false;
    }
}

void VeskU_SearchUGC(const std::vector<std::string>& terms, const std::vector<std::string>& eans,
                     const std::vector<std::string>& styleFilters, SearchResultsSortOrder order,
                     bool useOpenDocuments, bool phrase,
                     std::map<std::string, std::vector<VeskU_SearchUgcMatchDetails>>& out) {
    const std::vector<QueryTerm> query = queryOf(terms, phrase);
    const std::set<std::string> books(eans.begin(), eans.end());
    std::list<QZClient::Annotation> notes;
    if (!query.empty() && VeskCC_GetAllAnnotations(notes) > 0) {
        const std::unordered_set<std::string> deleted = deletedNotes();
        std::map<std::string, std::string> fields;
        std::vector<std::string> tags;
        for (const QZClient::Annotation& note : notes) {
            if (deleted.count(note.GetID()))
                continue;
            const std::string ean = note.getEan();
            if (!books.empty() && !books.count(ean))
                continue;
            // One filter found anywhere in the style, in either case, is enough. An empty list
            // lets every style through, as an empty book list does every book.
            if (!styleFilters.empty()) {
                const std::string style = note.getStyle();
                if (std::none_of(styleFilters.begin(), styleFilters.end(),
                                 [&style](const std::string& filter) {
                                     return FindTermInString(filter, style, nullptr, 0);
                                 }))
                    continue;
            }
            fields.clear();
            fields[kAnnotationText] = note.getNote();
            // Three references into one std::map are held at once; this works because adding a key
            // does not move the other elements.
            readLink(note, fields[kLinkUrl], fields[kLinkTitle], fields[kLinkDescription]);
            tags.clear();
            QZUtil::Tokenize(note.getTags(), tags, ",");

            VeskU_UgcMatches matches;
            double score = 0;
            for (size_t k = 0; k < query.size(); ++k) {
                const auto index = static_cast<int32_t>(k);
                // The full text goes first and claims its starts at 1.0, so the stem earns 0.9
                // only at new places. With "running" and stem "run", the note "running run" scores
                // 1.0 + 0.9 = 1.9.
                SearchUGCForOneTerm(query[k].text, index, fields, tags, score, matches, 1.0);
                if (!query[k].stem.empty())
                    SearchUGCForOneTerm(query[k].stem, index, fields, tags, score, matches, 0.9);
            }
            if (matches.empty())
                continue;
            VeskU_AnnotationItem item(note);
            // Brought up to date only for notes that matched, and before the sort, which reads the
            // item's start position.
            if (useOpenDocuments)
                VeskU_DocumentManager::GetUpdateAnnotationFromOpenDocument(ean, item);
            // Appends: out is not cleared first, and the sort below also covers entries it already
            // held.
            out[ean].emplace_back(std::move(matches), std::move(item), score);
        }
    }
    if (order < QzIndexer::kSearchResultsSortOrder_Relevance ||
        order > QzIndexer::kSearchResultsSortOrder_PositionThenRelevance)
        return;
    g_ugcSearchSortOrder = order;
    for (auto& book : out) {
        // Stable, so notes that compare equal keep the sequence in which they were appended.
        std::stable_sort(
            book.second.begin(), book.second.end(),
            [order](const VeskU_SearchUgcMatchDetails& a, const VeskU_SearchUgcMatchDetails& b) {
                return CompareUgcSearchResults(a, b, order);
            });
    }
}
