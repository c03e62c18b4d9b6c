// What `tessaly index` tells the user while the indexer runs: a line per book as its statuses
// arrive (i of n, title, seconds of extras, thumbnails and index, words from the index file's
// headers), then totals; and the pieces around a run (the book files of the command line, the
// open-tabs record the indexer reads, the words of an index file). Books may be under way side
// by side: each status counts for the book of its EAN.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace Tessaly {

class IndexProgress {
  public:
    // booksAtOnce: how many books the indexer has under way at most (QzIndexer::BooksAtOnce):
    // a book that ends with no status 4 is known to be over when one more would be under way.
    IndexProgress(FILE* out, size_t bookCount, std::function<std::string(const std::string&)> title,
                  std::function<uint64_t(const std::string&)> words, size_t booksAtOnce = 1);

    // One status with its EAN (empty for none) at the time (seconds, any fixed origin).
    void onStatus(int status, const std::string& ean, double now);
    // The run has ended (status 2).
    bool finished() const { return m_finished; }
    // A status has arrived.
    bool heard() const { return m_heard; }
    // Prints the totals; the exit status of the run (0, or 2 when a book failed).
    int printTotals(double now);
    // Books whose index build ended without an index, or were stopped.
    size_t failed() const { return m_failed; }

  private:
    struct Book {
        std::string ean;
        double from = -1;  // when its first status came (or the one before it, alone)
        double extras = -1, thumbnails = -1, index = -1;
        double thumbnailsFrom = -1, indexFrom = -1;
    };
    Book& bookOf(const std::string& ean, double now);
    void endBook(const std::string& ean, const char* outcome, double now);

    FILE* m_out;
    size_t m_count;
    std::function<std::string(const std::string&)> m_title;
    std::function<uint64_t(const std::string&)> m_words;
    std::vector<Book> m_open;  // under way, in the order they started
    size_t m_booksAtOnce;
    double m_started = -1;
    double m_lastEvent = 0;
    size_t m_seen = 0, m_indexed = 0, m_failed = 0;
    uint64_t m_totalWords = 0;
    bool m_finished = false;
    bool m_heard = false;
};

// Every EPUB and PDF file the arguments name: files as given, folders searched down to eight
// levels, at most 100,000 files; hidden entries skipped. Paths made absolute. What is neither is
// reported on err.
std::vector<std::string> BookFilesOf(const std::vector<std::string>& arguments, FILE* err);

// The open-tabs record as the reader keeps it: the books as tabs, the first one selected.
std::string OpenTabsRecord(const std::vector<std::string>& eans);

// The words (occurrences) of an index file, summed over its chunk headers; 0 when the file is
// missing or its headers do not hold together.
uint64_t IndexFileWords(const std::string& path);

}  // namespace Tessaly
