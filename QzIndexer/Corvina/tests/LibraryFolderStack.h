// A test stack for the driver: the kit started once, the platform provider and (for a program
// of its own) the store on the indexer's copy of the library database; the products are the
// book files "<EAN>.epub" and "<EAN>.pdf" of one folder, the most recently changed first; books
// are opened by the kit alone and page images drawn by an off-screen kit renderer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IndexingStack.h"
#include "KitBookSource.h"

namespace Corvina {

// One book opened with its renderer, drawing 200 x 200 JPEG page images.
class KitThumbnailReader : public QzIndexer::ThumbnailReader {
  public:
    static std::unique_ptr<KitThumbnailReader> Open(const std::string& path);
    ~KitThumbnailReader() override;
    int GetPageCount() override;
    bool CreateThumbnail(int page, const std::string& imagePath,
                         const std::string& redirectorPath) override;

  private:
    KitThumbnailReader() = default;
    std::unique_ptr<QzIndexer::KitBookSource> m_book;
    dpdoc::Renderer* m_renderer = nullptr;
    dp::ref<dpdoc::Location> m_previousStart;
};

class LibraryFolderStack : public QzIndexer::IndexingStack {
  public:
    // The folder is asked for at each start (it may depend on the store). `databasePath`
    // empty: the store is the caller's.
    LibraryFolderStack(std::function<std::string()> libraryFolder, std::string databasePath);
    ~LibraryFolderStack() override;

    ReturnCode Start() override;
    void Shutdown() override;
    std::vector<QzIndexer::LibraryProductEntry> ProductsByLastReading() override;
    std::unique_ptr<QzIndexer::IndexSource> OpenBook(const std::string& ean,
                                                     std::string* why = nullptr) override;
    std::unique_ptr<QzIndexer::ThumbnailReader> OpenThumbnailReader(
        const std::string& ean) override;

    // The book file of the EAN in the folder; empty when there is none.
    std::string BookPath(const std::string& ean) const;

  private:
    std::function<std::string()> m_folderSource;
    std::string m_folder;
    std::string m_database;
    bool m_storeOpen = false;
};

// Starts the kit once per process (platform, EPUB and PDF documents).
bool StartKitOnce();

}  // namespace Corvina
