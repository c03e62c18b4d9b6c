#include "TessalySearch.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "IndexReader.h"
#include "LastSearch.h"
#include "LibraryBooks.h"
#include "LibrarySearch.h"
#include "ReaderLibrary.h"
#include "SearchInterrupt.h"
#include "TessalyApp.h"
#include "VeskP_IndexerControl.h"

namespace Tessaly {

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int Search(const SearchRequest& request, FILE* out, FILE* err) {
    ReaderLibrary library;
    const std::vector<std::string> eans = library.ProductEans();
    if (eans.empty()) {
        std::fprintf(err, "tessaly: the library has no book (tessaly index BOOK...)\n");
        return 1;
    }
    // The time said is the whole search's: reading the index files is most of it.
    const double start = now();
    QzIndexer::SetSearchLibrary(&library);
    QzIndexer::LibrarySearch run(library);
    SearchInterrupt interrupt(request.sink);
    run.run(request.words, request.phrase, request.best, &interrupt, interrupt.cancel());
    if (interrupt.interrupted()) {
        std::fprintf(err, "tessaly: the search was stopped (Ctrl-C)\n");
        QzIndexer::SetSearchLibrary(nullptr);
        return 130;
    }
    // Books without a usable index are named (by the checks of their headers, or by what the
    // search found when it read them), or counted while they wait for the indexer. A search
    // leaves the indexer alone: it answers over what is indexed.
    int status = 0;
    size_t waiting = 0;
    for (const std::string& ean : eans) {
        const std::string path = library.IndexFilePath(ean);
        std::string failure;
        if (::access(path.c_str(), F_OK) != 0) {
            const BookState state = StateOf(ean);
            if (state.kind == BookState::kFailed || state.kind == BookState::kHung)
                std::fprintf(out, "%s: left out: %s\n", OneLine(BookName(ean)).c_str(),
                             DescribeState(state).c_str());
            else
                ++waiting;
        } else if (!(failure = QzIndexer::IndexRefusal(path)).empty()) {
            std::fprintf(out, "%s: left out: its index is refused: %s\n",
                         OneLine(BookName(ean)).c_str(), failure.c_str());
            status = 2;
        }
    }
    if (waiting > 0) {
        std::fprintf(out, "%zu of %zu books wait for the indexer%s\n", waiting, eans.size(),
                     VeskP_IsIndexerAppRunning() ? " (it is at work on this library)"
                                                 : " (tessaly index builds their indexes)");
    }
    std::string query;
    for (const std::string& word : request.words) query += (query.empty() ? "" : " ") + word;
    std::fprintf(out, "%s \"%s\": %zu hits in %zu books, %.1f ms\n",
                 request.phrase ? "phrase" : "words", OneLine(query).c_str(), run.hitCount(),
                 eans.size(), (now() - start) * 1000);
    int rank = 0;
    for (const QzIndexer::LibrarySearch::Ranked& hit : run.best()) {
        const QzIndexer::Result& result = *hit.result;
        // The file beside the title: books may share a title (a manual in ten languages).
        std::fprintf(out, "%d. %s, page %s", ++rank,
                     OneLine(BookName(run.eans()[hit.book])).c_str(),
                     OneLine(result.hitPageName()).c_str());
        if (!result.hitChapterName().empty())
            std::fprintf(out, ", \"%s\"", OneLine(result.hitChapterName()).c_str());
        std::fprintf(out, ", score %.2f\n   %s\n", result.score(),
                     OneLine(QzIndexer::MarkedExcerpt(result)).c_str());
    }
    std::string unkept;
    if (!KeepHits(run, unkept))
        std::fprintf(err, "tessaly: the hits are not kept for tessaly read --hit: %s\n",
                     unkept.c_str());
    if (request.notes && request.printNotes) {
        request.printNotes(request, out);
    } else if (request.notes) {
        std::fprintf(out, "notes: not searched: this build has no note services\n");
        status = 2;
    }
    QzIndexer::SetSearchLibrary(nullptr);
    return status;
}

}  // namespace Tessaly
