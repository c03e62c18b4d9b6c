// What the indexing driver asks of the native stack that Corvina starts for each run: start-up
// and shutdown, the library's products by last reading, a book for the index writer (and its
// extras cache) and an off-screen reading view for page images. The program installs one stack
// before its first run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "IndexSource.h"
#include "ReturnCode.h"

namespace QzIndexer {

struct LibraryProductEntry {
    std::string ean;
    bool downloaded = false;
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

class IndexingStack {
  public:
    virtual ~IndexingStack() = default;
    // Brings the stack up for the indexer (kReturnCode_OK when it runs).
    virtual ReturnCode Start() = 0;
    virtual void Shutdown() = 0;
    // Every product, the most recently read first.
    virtual std::vector<LibraryProductEntry> ProductsByLastReading() = 0;
    // The book for the index writer and its extras cache; null when it cannot be loaded, with
    // the reason in words in *why when given.
    virtual std::unique_ptr<IndexSource> OpenBook(const std::string& ean,
                                                  std::string* why = nullptr) = 0;
    // The book opened off-screen with its renderer; null when it cannot be.
    virtual std::unique_ptr<ThumbnailReader> OpenThumbnailReader(const std::string& ean) = 0;
};

// Not owned; set before the first run.
void SetIndexingStack(IndexingStack* stack);
IndexingStack* GetIndexingStack();

}  // namespace QzIndexer
