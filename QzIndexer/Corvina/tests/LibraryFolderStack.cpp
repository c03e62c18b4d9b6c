/*
 * Serves the indexer from one folder of .epub and .pdf files, where the file name without its
 * extension is the book's ean. Start has to come first: it brings up the document kit, the
 * optional store and the platform provider, and sets the folder that the lookups use. The listing
 * yields eans, and BookPath turns an ean back into a file for both the index source and the page
 * images. The thumbnail reader keeps one renderer and remembers where the last drawn page began,
 * so its results depend on the order of the pages. Shutdown drops the provider and closes the
 * store.
 */
#include "LibraryFolderStack.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "Librarian.h"
#include "Logger.h"
#include "VeskP_Desktop.h"
#include "VeskP_IPlatformProvider.h"
#include "VeskU_Files.h"
#include "VeskU_GlueGlobals.h"

namespace Corvina {

namespace {

const char kLog[] = "INDEXER";

// Box, layout width and settings of an indexer page image.
constexpr int kThumbnailBox = 200;
// Reflowable pages are laid out at this width and keep their natural proportions: 600 by 800
// becomes 300 by 400.
constexpr double kReflowWidth = 300.0;
constexpr double kThumbnailFontSize = 9.0;
constexpr double kThumbnailMargin = 15.0;
constexpr int kJpeg = 1;

// stat follows symbolic links, so a link to a file counts, while a directory named like a book
// does not. On true, status holds the file's details for the caller.
bool isRegularFile(const std::string& path, struct stat* status) {
    return ::stat(path.c_str(), status) == 0 && S_ISREG(status->st_mode);
}

}  // namespace

// The first call does the work and later calls return its result, so a failed start is not
// retried. Concurrent callers wait until the first is done.
bool StartKitOnce() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        started = dp::platformInit(0) == 0;
        dp::documentRegisterEPUB();
        dp::documentRegisterPDF();
    });
    return started;
}

// Returns null if the book does not open or yields no renderer. The reader keeps the book next to
// the renderer, since the renderer works on that book's document.
std::unique_ptr<KitThumbnailReader> KitThumbnailReader::Open(const std::string& path) {
    std::string error;
    std::unique_ptr<QzIndexer::KitBookSource> book = QzIndexer::KitBookSource::Open(path, &error);
    if (!book) {
        QZ_LOG(kLog, QZUtil::kLogLevel_Error, "Cannot open %s for page images: %s", path.c_str(),
               error.c_str());
        return nullptr;
    }
    dpdoc::Renderer* renderer = book->document()->createRenderer(nullptr);
    if (!renderer) {
        return nullptr;
    }
    std::unique_ptr<KitThumbnailReader> reader(new KitThumbnailReader());
    reader->m_book = std::move(book);
    reader->m_renderer = renderer;
    dpdoc::PageDecoration decoration;
    decoration.pageColor = 0xFFFFFFFF;
    renderer->setPageDecoration(decoration);
    return reader;
}

KitThumbnailReader::~KitThumbnailReader() {
    // The location and the renderer are let go in the body, before the members are destroyed, so
    // the book's document still exists at that point.
    m_previousStart = nullptr;
    if (m_renderer) {
        m_renderer->release();
    }
}

int KitThumbnailReader::GetPageCount() {
    return static_cast<int>(m_book->document()->getPageCount());
}

// Draws the page to imagePath, or writes redirectorPath when the page begins where the last one
// did. Both outcomes return true.
bool KitThumbnailReader::CreateThumbnail(int page, const std::string& imagePath,
                                         const std::string& redirectorPath) {
    dp::KitLockGuard lock;
    dpdoc::Document* document = m_book->document();
    // Asks for a spot just inside the page, 4.1 for page 4, rather than its boundary. Without a
    // location the renderer stays where it is.
    dp::ref<dpdoc::Location> target = document->getLocationFromPagePosition(page + 0.1);
    if (target) {
        m_renderer->navigateToLocation(target);
    }
    dp::ref<dpdoc::Location> start = m_renderer->getScreenBeginning();
    // If pages 5, 6 and 7 begin at the same location, 5 gets an image and 6 and 7 get redirectors,
    // because the remembered start does not move here.
    if (start && m_previousStart && start->compare(m_previousStart) == 0) {
        VeskU_WriteTextFile(redirectorPath, ".");
        return true;
    }
    m_previousStart = start;
    dpdoc::Rectangle natural;
    m_renderer->getNaturalSize(&natural);
    double width = natural.x1 - natural.x0;
    double height = natural.y1 - natural.y0;
    // Both sizes are divisors below.
    if (width <= 0 || height <= 0) {
        return false;
    }
    if (m_book->IsReflowable()) {
        height = height * kReflowWidth / width;
        width = kReflowWidth;
    }
    // The smaller factor makes the whole page fit. For 300 by 400 the factors are 0.667 and 0.5,
    // so the scale is 0.5 and the box 150 by 200.
    double sx = static_cast<float>(kThumbnailBox) / width;
    double sy = static_cast<float>(kThumbnailBox) / height;
    double scale = sx < sy ? sx : sy;
    dpdoc::Matrix navigation;
    navigation.a = navigation.d = scale;
    m_renderer->setNavigationMatrix(navigation);
    VeskU_RectangleInfo box = {0, 0, static_cast<int32_t>(width * scale),
                               static_cast<int32_t>(height * scale)};
    m_renderer->showPageNumbers(false);
    m_renderer->setDefaultFontSize(kThumbnailFontSize);
    m_renderer->setMargins(kThumbnailMargin, kThumbnailMargin, kThumbnailMargin, kThumbnailMargin);
    // The viewport takes the unscaled size; the navigation matrix does the shrinking to the box.
    m_renderer->setViewport(width, height, false);
    return VeskP_CreateThumbnailFromCurrentPage(kJpeg, imagePath, box, m_renderer, false);
}

// Only stores its arguments. The folder source is called in Start, so a later Start can pick up a
// different folder.
LibraryFolderStack::LibraryFolderStack(std::function<std::string()> libraryFolder,
                                       std::string databasePath)
    : m_folderSource(std::move(libraryFolder)), m_database(std::move(databasePath)) {}

LibraryFolderStack::~LibraryFolderStack() = default;

// Can be called again: an open store and an existing provider are kept, while the folder is read
// anew. A failure returns before the folder is touched.
ReturnCode LibraryFolderStack::Start() {
    if (!StartKitOnce()) {
        ReturnCode rc(kReturnCode_GenericErrorException, __FILE__, __LINE__);
        rc.m_info = "the document kit did not start";
        QZ_LOG(kLog, QZUtil::kLogLevel_Error, "%s", rc.m_info.c_str());
        return rc;
    }
    // An empty database path means running without a store.
    if (!m_database.empty() && !m_storeOpen) {
        QZInternal::Librarian* librarian = QZInternal::Librarian::getInstance();
        ReturnCode rc = librarian->init(m_database);
        librarian->release();
        if (rc.failed()) {
            QZ_LOG(kLog, QZUtil::kLogLevel_Error, "Cannot open %s: %s", m_database.c_str(),
                   rc.GetDescriptiveError().c_str());
            return rc;
        }
        m_storeOpen = true;
    }
    if (!g_pPlatformProvider) {
        g_pPlatformProvider = VeskP_CreatePlatformProvider();
    }
    m_folder = m_folderSource ? m_folderSource() : std::string();
    // Makes "/books//" into "/books", since the paths below add their own slash; a lone "/" is
    // kept.
    while (m_folder.size() > 1 && m_folder.back() == '/') {
        m_folder.pop_back();
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

void LibraryFolderStack::Shutdown() {
    delete g_pPlatformProvider;
    // Cleared so that the next Start creates a new provider.
    g_pPlatformProvider = nullptr;
    if (m_storeOpen) {
        QZInternal::Librarian* librarian = QZInternal::Librarian::getInstance();
        librarian->shutdown(false);
        librarian->release();
        m_storeOpen = false;
    }
}

// Takes the modification time as the time of last reading. No folder, or one that cannot be
// opened, gives an empty list.
std::vector<QzIndexer::LibraryProductEntry> LibraryFolderStack::ProductsByLastReading() {
    struct Found {
        std::string ean;
        struct timespec changed;
    };
    std::vector<Found> found;
    DIR* dir = m_folder.empty() ? nullptr : ::opendir(m_folder.c_str());
    while (dir) {
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
            break;
        }
        std::string name = entry->d_name;
        // The last dot splits the name, so "a.b.epub" gives "a.b". A name whose last dot comes
        // first, such as ".epub", has no ean and is skipped.
        std::string::size_type dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) {
            continue;
        }
        std::string extension = name.substr(dot);
        struct stat status;
        // The comparison is case-sensitive, so "x.EPUB" is left out.
        if ((extension == ".epub" || extension == ".pdf") &&
            isRegularFile(m_folder + "/" + name, &status)) {
            found.push_back({name.substr(0, dot), status.st_mtim});
        }
    }
    if (dir) {
        ::closedir(dir);
    }
    // Newest first, down to nanoseconds. Equal times fall back to the ean, because readdir
    // promises no order.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.changed.tv_sec != b.changed.tv_sec) {
            return a.changed.tv_sec > b.changed.tv_sec;
        }
        if (a.changed.tv_nsec != b.changed.tv_nsec) {
            return a.changed.tv_nsec > b.changed.tv_nsec;
        }
        return a.ean < b.ean;
    });
    std::vector<QzIndexer::LibraryProductEntry> products;
    for (const Found& book : found) {
        products.push_back({book.ean, true});
    }
    return products;
}

std::string LibraryFolderStack::BookPath(const std::string& ean) const {
    if (m_folder.empty() || !VeskU_IsSafeEan(ean, "library folder")) {
        return std::string();
    }
    for (const char* extension : {".epub", ".pdf"}) {
        std::string path = m_folder + "/" + ean + extension;
        struct stat status;
        if (isRegularFile(path, &status)) {
            return path;
        }
    }
    return std::string();
}

std::unique_ptr<QzIndexer::IndexSource> LibraryFolderStack::OpenBook(const std::string& ean,
                                                                     std::string* why) {
    std::string path = BookPath(ean);
    if (path.empty()) {
        if (why) {
            *why = QzIndexer::BookTroubleReason(QzIndexer::BookTrouble::kMissing);
        }
        return nullptr;
    }
    std::string error;
    std::unique_ptr<QzIndexer::KitBookSource> book = QzIndexer::KitBookSource::Open(path, &error);
    // Written before the null check, so after a lookup that found a file the caller's old text is
    // always replaced.
    if (why) {
        *why = error;
    }
    if (!book) {
        QZ_LOG(kLog, QZUtil::kLogLevel_Error, "Cannot open %s for its index: %s", path.c_str(),
               error.c_str());
    }
    return book;
}

// Null covers both a missing book and one that does not open; only the second is logged, by Open.
std::unique_ptr<QzIndexer::ThumbnailReader> LibraryFolderStack::OpenThumbnailReader(
    const std::string& ean) {
    std::string path = BookPath(ean);
    return path.empty() ? nullptr : KitThumbnailReader::Open(path);
}

}  // namespace Corvina
