// What the indexing driver asks of the native stack that Corvina starts for each run: start-up
// and shutdown, the library's products by last reading, a book for the index writer (and its
// extras cache) and an off-screen reading view for page images. The program installs one stack
// before its first run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "IndexSource.h"
#include "QzIndexer.h"
#include "ReturnCode.h"

namespace QzIndexer {

struct LibraryProductEntry {
    std::string ean;
    bool downloaded = false;
    bool neverRead = false;  // it has no reading place
    uint64_t bytes = 0;      // of its file; 0 when unknown
    std::string kind{};      // its file's MIME type, by the name; empty when unknown
};

// An off-screen reading view of one book, as the driver draws its page images.
class ThumbnailReader {
  public:
    virtual ~ThumbnailReader() = default;
    virtual int GetPageCount() = 0;
    // Renders the page as a JPEG that fits 200 x 200 into imagePath, or, when the page starts
    // where the last page rendered through this reader started, writes "." into
    // redirectorPath instead. Either file appears only complete.
    virtual bool CreateThumbnail(int page, const std::string& imagePath,
                                 const std::string& redirectorPath) = 0;
};

// Has the tasks of books done several at a time (worker processes, say), in place of the
// driver's own thread doing them one book after another. A book's tasks are those the driver
// would run (PerformIndexerTasksOnEan, or IndexProduct alone when forced); its statuses are
// reported as they happen, those of one book in their order.
class BookRunner {
  public:
    struct Outcome {
        std::string ean;
        bool installed = false;            // a new index file was installed
        std::vector<std::string> skipped;  // left for a leftover in-progress marker
    };
    virtual ~BookRunner() = default;
    // Starts the book's tasks, waiting while as many books as the runner allows are under way.
    // bytes: the size of the book's file, 0 when unknown; kind: its MIME type, empty when
    // unknown.
    virtual void Run(const std::string& ean, bool force, uint64_t bytes,
                     const std::string& kind) = 0;
    // Waits for every book started; their outcomes, in the order they ended.
    virtual std::vector<Outcome> Finish() = 0;
    // Has the books under way stop at their next test, and Run start none; any thread.
    virtual void Stop() = 0;
    // Where the book under way longest is within its task; false when the runner cannot tell.
    // Any thread.
    virtual bool Work(WorkProgress* work) const {
        (void)work;
        return false;
    }
};

class IndexingStack {
  public:
    virtual ~IndexingStack() = default;
    // Brings the stack up for the indexer (kReturnCode_OK when it runs).
    virtual ReturnCode Start() = 0;
    virtual void Shutdown() = 0;
    // Every product, the most recently read first (those never read after them).
    virtual std::vector<LibraryProductEntry> ProductsByLastReading() = 0;
    // The book for the index writer and its extras cache; null when it cannot be loaded, with
    // the reason in words in *why when given.
    virtual std::unique_ptr<IndexSource> OpenBook(const std::string& ean,
                                                  std::string* why = nullptr) = 0;
    // The book opened off-screen with its renderer; null when it cannot be.
    virtual std::unique_ptr<ThumbnailReader> OpenThumbnailReader(const std::string& ean) = 0;
    // The runner of this run's books (made after Start); null: the driver's thread does them.
    virtual BookRunner* Runner() { return nullptr; }
};

// How many books the indexer has under way at once: QZ_INDEXER_BOOKS when it holds a positive
// number, else the setting (Corvina's Info.plist "Books At Once") when positive, else half the
// cores this process may run on; at least one. The reader counts with the same number.
unsigned BooksAtOnce(const std::string& setting);

// Not owned; set before the first run.
void SetIndexingStack(IndexingStack* stack);
IndexingStack* GetIndexingStack();

}  // namespace QzIndexer
