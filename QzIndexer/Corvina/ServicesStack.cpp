/*
 * Brings up the application services for an indexing run and answers its questions about the
 * library: which products there are and in what order, how to open a book, and how to draw its
 * page images. Start comes first, since it starts the services and may create the runner for book
 * workers; Shutdown undoes both in reverse. The product order joins two separate queries, products
 * and reading places, by EAN. Code that touches a reading view's lifetime holds the global lock.
 */
#include "ServicesStack.h"

#include <sys/stat.h>

#include <algorithm>
#include <list>
#include <map>

#include "BookWorkers.h"
#include "DocumentIndexSource.h"
#include "Librarian.h"
#include "NoteParams.h"
#include "Product.h"
#include "QzIndexer.h"
#include "ReadingPosition.h"
#include "RezaVadizProducts.h"
#include "SearchCriteria.h"
#include "SortCriteria.h"
#include "VeskP_IPlatformProvider.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Reader.h"
#include "VeskU_Startup.h"

namespace Corvina {

namespace {

// Page images are laid out with pictures kept inside the page.
const char kThumbnailStylesheet[] = "img { max-width: 100%; }";
constexpr int kThumbnailBox = 200;
constexpr ImageType kJpeg = 1;

const char kReadingPlaces[] = "ReadPositionV1";

// The EANs of the live reading places, the most recently updated first. Reading places are
// tied to their products by the EAN alone, so the product search cannot sort by them.
std::vector<std::string> eansByLastReading() {
    using QZClient::SearchCriteria;
    std::vector<std::string> eans;
    // Paired with the release at the end, so the function has a single exit; an early return would
    // skip it.
    QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
    // No place was ever stored: there is nothing to sort by (and no table to search).
    if (lib->findValueType(kReadingPlaces, QZClient::ReadingPositionParams::lastUpdated) !=
        QZClient::VALUE_NONE) {
        // A place counts as live when its deletion mark is missing or is anything but "1", hence
        // the two criteria joined by "or".
        const SearchCriteria live =
            SearchCriteria(kReadingPlaces, "qz_deleted", QZClient::SEARCH_IS_NULL, "") |
            SearchCriteria(kReadingPlaces, "qz_deleted", QZClient::SEARCH_NOT_EQUAL, "1");
        const auto found =
            lib->search(live, QZClient::SortCriteria(kReadingPlaces,
                                                     QZClient::ReadingPositionParams::lastUpdated,
                                                     QZClient::SORT_DESC));
        for (const std::string& uid : found.second) {
            eans.push_back(
                QZClient::ReadingPosition(uid)[QZClient::ReadingPositionParams::ean].getString());
        }
    }
    lib->release();
    return eans;
}

}  // namespace

std::unique_ptr<ReaderThumbnails> ReaderThumbnails::Open(const std::string& ean) {
    auto* reader = new VeskU_Reader(nullptr, std::string(), ean, false, std::string(), false, true);
    // A failed opening has closed the view already.
    if (reader->OpenProduct(kThumbnailStylesheet) != kReturnCode_OK ||
        !reader->AreBookAndReaderOpen()) {
        VeskU_GlobalLock kit;
        delete reader;
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot be used here.
    return std::unique_ptr<ReaderThumbnails>(new ReaderThumbnails(reader));
}

ReaderThumbnails::~ReaderThumbnails() {
    VeskU_GlobalLock kit;
    // Dropped by hand, while the lock is held and the reader still exists. Left to the member's
    // own destructor, it would go after this body, with the reader deleted and the lock released.
    m_previousStart = nullptr;
    m_reader->CloseReader();
    delete m_reader;
}

int ReaderThumbnails::GetPageCount() {
    return m_reader->GetPageCount();
}

bool ReaderThumbnails::CreateThumbnail(int page, const std::string& imagePath,
                                       const std::string& redirectorPath) {
    // The same m_previousStart is handed over on every call, so what the reader leaves in it for
    // one page is there for the next one.
    VeskU_RectangleInfo box = {0, 0, kThumbnailBox, kThumbnailBox};
    return m_reader->CreateThumbnail(page, kJpeg, imagePath, box, false, &m_previousStart,
                                     redirectorPath);
}

ServicesStack::ServicesStack(std::string workerProgram)
    : m_workerProgram(std::move(workerProgram)) {}

// Defined here because the header only declares BookWorkers, and destroying m_runner needs the
// complete type.
ServicesStack::~ServicesStack() = default;

ReturnCode ServicesStack::Start() {
    ReturnCode result = VeskU_InitExternalComponents(true);
    if (result != kReturnCode_OK) {
        // Undone at once, so that a re-index starts from nothing.
        VeskU_ShutdownExternalComponents(true, false);
        return result;
    }
    // Without a program to start, or with settings for a single book at a time, m_runner stays
    // null and Runner() answers null.
    if (!m_workerProgram.empty()) {
        WorkerSettings settings = WorkerSettingsForRun();
        settings.command = {m_workerProgram};
        if (settings.books > 1) {
            m_runner.reset(new BookWorkers(
                std::move(settings),
                [](IndexerStatus status, const std::string& param) {
                    // Looked up at each report rather than captured, so a status that comes while
                    // no provider is set is dropped.
                    if (g_pPlatformProvider) {
                        g_pPlatformProvider->ReportIndexerStatus(status, param);
                    }
                },
                QzIndexer::RunBookTasks));
        }
    }
    // A run killed while it wrote an extras file left its copy: nothing finishes it.
    VeskU_Document::RemoveStaleExtrasCopies();
    return result;
}

void ServicesStack::Shutdown() {
    // The workers' runner goes before the services that Start brought up ahead of it.
    m_runner.reset();
    VeskU_ShutdownExternalComponents(true, false);
}

// The stack keeps ownership: the pointer is valid only until Shutdown, and null before Start.
QzIndexer::BookRunner* ServicesStack::Runner() {
    return m_runner.get();
}

// Ranks the EANs by their newest reading place, gives each product its EAN's rank and sorts by it.
// Products that are not downloaded are listed too, marked as such.
std::vector<QzIndexer::LibraryProductEntry> ServicesStack::ProductsByLastReading() {
    std::list<QZClient::Product> products;
    VeskCC_FetchAllProducts(products, QZClient::SortCriteria("", "", QZClient::SORT_ASC));
    std::map<std::string, size_t> rank;  // an EAN's newest place counts
    for (const std::string& ean : eansByLastReading()) {
        // emplace keeps the first entry of an EAN, and the places come newest first. Places for B,
        // A, B give B rank 0 and A rank 1; the second B changes nothing.
        rank.emplace(ean, rank.size());
    }
    std::vector<std::pair<size_t, QzIndexer::LibraryProductEntry>> entries;
    entries.reserve(products.size());
    for (QZClient::Product& product : products) {
        auto place = rank.find(product.getEan());
        QzIndexer::LibraryProductEntry entry{product.getEan(), VeskCC_IsProductDownloaded(product),
                                             place == rank.end(), 0};
        struct stat status;
        const std::string path = product["AssetPath"];
        // A product that is not downloaded, or whose path is not a regular file, keeps a size of 0
        // and gets no kind here.
        if (entry.downloaded && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            entry.bytes = static_cast<uint64_t>(status.st_size);
            entry.kind = VeskU_Document::getFileMimeType(path);
        }
        // A book never opened has no place yet: it comes after the read ones.
        entries.push_back({entry.neverRead ? rank.size() : place->second, std::move(entry)});
    }
    // Books never read all share the rank after the last place: with two EANs ranked 0 and 1, they
    // get 2. The stable sort keeps such equals in the order they were fetched.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<QzIndexer::LibraryProductEntry> ordered;
    ordered.reserve(entries.size());
    for (auto& entry : entries) {
        ordered.push_back(std::move(entry.second));
    }
    return ordered;
}

std::unique_ptr<QzIndexer::IndexSource> ServicesStack::OpenBook(const std::string& ean,
                                                                std::string* why) {
    return QzIndexer::DocumentIndexSource::Open(ean, why);
}

std::unique_ptr<QzIndexer::ThumbnailReader> ServicesStack::OpenThumbnailReader(
    const std::string& ean) {
    return ReaderThumbnails::Open(ean);
}

}  // namespace Corvina
