// Corvina's native stack: the application services brought up for the indexer on its copy of
// the library database, the library's downloaded products (sideloaded ones where their files
// lie), books opened through the document glue (which writes their extras caches) and page
// images drawn by an off-screen reading view.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "IndexingStack.h"
#include "Kit.h"

class VeskU_Reader;

namespace Corvina {

// One book in an off-screen reading view, drawing 200 x 200 JPEG page images.
class ReaderThumbnails : public QzIndexer::ThumbnailReader {
  public:
    // Null when the book cannot be opened with its renderer.
    static std::unique_ptr<ReaderThumbnails> Open(const std::string& ean);
    ~ReaderThumbnails() override;
    int GetPageCount() override;
    bool CreateThumbnail(int page, const std::string& imagePath,
                         const std::string& redirectorPath) override;

  private:
    explicit ReaderThumbnails(VeskU_Reader* reader) : m_reader(reader) {}
    VeskU_Reader* m_reader;
    dp::ref<dpdoc::Location> m_previousStart;
};

class BookWorkers;

class ServicesStack : public QzIndexer::IndexingStack {
  public:
    // Books go to book workers started with this program (Corvina's own path) when the settings
    // ask for more than one at once; without it (a book worker's stack, tests) books are done
    // in the run's thread.
    explicit ServicesStack(std::string workerProgram = std::string());
    ~ServicesStack() override;
    ReturnCode Start() override;
    void Shutdown() override;
    std::vector<QzIndexer::LibraryProductEntry> ProductsByLastReading() override;
    std::unique_ptr<QzIndexer::IndexSource> OpenBook(const std::string& ean,
                                                     std::string* why = nullptr) override;
    std::unique_ptr<QzIndexer::ThumbnailReader> OpenThumbnailReader(
        const std::string& ean) override;
    // Books side by side when the settings ask for more than one at once (BookWorkers.h).
    QzIndexer::BookRunner* Runner() override;

  private:
    std::string m_workerProgram;
    std::unique_ptr<BookWorkers> m_runner;
};

}  // namespace Corvina
