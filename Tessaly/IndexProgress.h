// What `tessaly index` tells the user while the indexer runs: a line per book as its statuses
// arrive (i of n books to index, title, seconds of extras, thumbnails and index, words from the
// index file's headers, or why it has no index), the books left without one, then totals; and
// the pieces around a run (the book files of the command line, the open-tabs record the indexer
// reads, the words of an index file). Books may be under way side by side: each status counts
// for the book of its EAN.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "BookState.h"

namespace Tessaly {

class IndexProgress {
  public:
    struct Books {
        // "Title (file)", as a line names the book.
        std::function<std::string(const std::string&)> name;
        // The words of its index file.
        std::function<uint64_t(const std::string&)> words;
        // Its state now.
        std::function<BookState(const std::string&)> state;
    };
    // library: the library's books as the run starts; named: the books the command named,
    // which decide the exit status. With `terminal`, where the indexer is within a long book is
    // shown on a line that the next line replaces. booksAtOnce: how many books the indexer has
    // under way at most (QzIndexer::BooksAtOnce): a book that ends with no status 4 is known to
    // be over when one more would be under way.
    IndexProgress(FILE* out, std::vector<std::string> library, std::set<std::string> named,
                  Books books, bool terminal = false, size_t booksAtOnce = 1);

    // One status with its EAN (empty for none) at the time (seconds, any fixed origin).
    void onStatus(int status, const std::string& ean, double now);
    // Where the indexer is: its task on the book and the pages done of the book's pages.
    void onWork(const std::string& ean, const std::string& task, double done, double of,
                double now);
    // The run has ended (status 2).
    bool finished() const { return m_finished; }
    // A status has arrived.
    bool heard() const { return m_heard; }
    // Names the books of the library left without an index, prints the totals; the exit status
    // of the run: 2 when a book the command named has no index, else 0.
    int printTotals(double now);

  private:
    struct Book {
        std::string ean;
        double from = -1;  // when its first status came (or the one before it, alone)
        double extras = -1, thumbnails = -1, index = -1;
        double thumbnailsFrom = -1, indexFrom = -1;
        bool hung = false;
    };
    Book& bookOf(const std::string& ean, double now);
    Book* openBook(const std::string& ean);
    void endBook(const std::string& ean, double now, bool runStopped);
    void endAll(double now, bool runStopped);
    void clearWorkLine();

    FILE* m_out;
    std::vector<std::string> m_library;
    std::set<std::string> m_named;
    Books m_books;
    bool m_terminal;
    std::set<std::string> m_doneBefore;  // indexed when the run started
    size_t m_toDo = 0;
    size_t m_booksAtOnce;
    std::vector<Book> m_open;  // under way, in the order they started
    double m_started = -1;
    double m_lastEvent = 0;
    double m_lastWork = -1;
    bool m_workShown = false;  // a progress line waits to be replaced
    size_t m_seen = 0;
    std::set<std::string> m_told;    // books that got their line in this run
    std::set<std::string> m_failed;  // that failed in this run
    uint64_t m_totalWords = 0;
    bool m_finished = false;
    bool m_heard = false;
};

// Every EPUB and PDF file the arguments name: files as given, folders searched down to eight
// levels, at most 100,000 files; hidden entries skipped. Paths made absolute. What is neither is
// reported on err and counted in *refused.
std::vector<std::string> BookFilesOf(const std::vector<std::string>& arguments, FILE* err,
                                     size_t* refused = nullptr);

// The open-tabs record as the reader keeps it: the books as tabs, the first one selected.
std::string OpenTabsRecord(const std::vector<std::string>& eans);

// The words (occurrences) of an index file, summed over its chunk headers; 0 when the file is
// missing or its headers do not hold together.
uint64_t IndexFileWords(const std::string& path);

}  // namespace Tessaly
