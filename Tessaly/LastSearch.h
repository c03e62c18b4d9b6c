// The hits `tessaly search` printed, kept for `tessaly read --hit N` (and the step `hit N`): each
// hit's book, the page position its excerpt begins at, the excerpt and its highlighted words,
// in a file of the reader's data folder that each search replaces whole.
#pragma once

#include <string>
#include <vector>

#include "SearchRecords.h"

namespace QzIndexer {
class LibrarySearch;
}

namespace Tessaly {

struct KeptHit {
    int rank = 0;  // as the search printed it, from 1
    std::string ean;
    dpdoc::PagePosition position{-1.0, 0, 0};
    std::wstring excerpt;
    std::vector<QzIndexer::HighlightStartStopPair> highlights;
};

// At most this many hits are kept; a file of more, or longer lines, is refused.
constexpr size_t kMaxKeptHits = 1000;
constexpr size_t kMaxKeptLineBytes = 64 * 1024;

std::string LastSearchPath();

// Replaces the kept hits (written aside, then moved into place); false with the reason.
bool KeepHits(const std::vector<KeptHit>& hits, std::string& error);
// The best hits of the search as it ranked them.
bool KeepHits(const QzIndexer::LibrarySearch& search, std::string& error);
// The kept hits; false with the reason (none kept, or a file that is not ours).
bool KeptHits(std::vector<KeptHit>& hits, std::string& error);

}  // namespace Tessaly
