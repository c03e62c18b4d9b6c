#include "QzIndexer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "IndexingStack.h"
#include "Kit.h"
#include "Logger.h"
#include "ObjectEntry.h"
#include "QzIndexFile.h"
#include "RezaVadiz.h"
#include "RmsdkDocument.h"
#include "SliceDeflate.h"
#include "VersionRecord.h"
#include "VeskP_IPlatformProvider.h"
#include "VeskP_Log.h"
#include "VeskP_Paths.h"
#include "VeskU_Files.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"

namespace QzIndexer {

std::atomic<bool> g_bCancelIndexing{false};
RmsdkDocument g_rmsdkDocument;

namespace {

const char kLog[] = "INDEXER";
constexpr int kIndexFormatVersion = 11;
// The open-tabs record is the reader's stored data: bounded before it is parsed.
constexpr size_t kMaxOpenTabsRecord = 1u << 20;
constexpr size_t kMaxOpenTabs = 10000;

std::atomic<IndexingStack*> g_stack{nullptr};
std::atomic<BookRunner*> g_runner{nullptr};  // of the run under way

// Where the run is; the thumbnails' page count and the walk's progress are read live.
std::mutex g_workMutex;
WorkProgress g_work;  // under g_workMutex
std::atomic<double> g_thumbnailsDone{0.0};
std::function<bool(const std::string&)> g_installGate;  // set before the tasks

void setWork(const std::string& ean, const char* task, double of = 0) {
    std::lock_guard<std::mutex> lock(g_workMutex);
    g_work.ean = ean;
    g_work.task = task;
    g_work.done = 0;
    g_work.of = of;
    g_thumbnailsDone.store(0.0);
}

bool exists(const std::string& path) {
    struct stat status;
    return !path.empty() && ::lstat(path.c_str(), &status) == 0;
}

std::string inFolder(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

void report(IndexerStatus status, const std::string& param) {
    if (g_pPlatformProvider) {
        g_pPlatformProvider->ReportIndexerStatus(status, param);
    }
}

bool cancelled() {
    return g_bCancelIndexing.load(std::memory_order_relaxed);
}

void syncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Copies a finished file across file systems into place: a complete copy under a temporary
// name in the target's folder, synced, then renamed.
bool copyInto(const std::string& from, const std::string& to) {
    std::string partial = to + ".part";
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = in >= 0 && out >= 0;
    char buffer[1 << 16];
    while (ok) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            ok = errno == EINTR;
            continue;
        }
        for (ssize_t done = 0; ok && done < got;) {
            ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
            ok = put > 0 || (put < 0 && errno == EINTR);
            done += put > 0 ? put : 0;
        }
    }
    ok = ok && ::fsync(out) == 0;
    if (in >= 0) {
        ::close(in);
    }
    if (out >= 0 && ::close(out) != 0) {
        ok = false;
    }
    ok = ok && ::rename(partial.c_str(), to.c_str()) == 0;
    if (!ok) {
        ::unlink(partial.c_str());
    } else {
        ::unlink(from.c_str());
    }
    return ok;
}

// A finished index file goes into place in one step, so readers and later runs see the old
// state or the whole new file.
bool install(const std::string& from, const std::string& to) {
    bool moved = ::rename(from.c_str(), to.c_str()) == 0 || (errno == EXDEV && copyInto(from, to));
    if (!moved) {
        const int saved = errno;  // the caller says why
        QZ_LOG(kLog, QZUtil::kLogLevel_Error, "Could not move %s to %s: %s", from.c_str(),
               to.c_str(), std::strerror(saved));
        errno = saved;
        return false;
    }
    // What readers recorded of the file it replaced is of another version.
    QzIndexer::RemoveVersionRecord(to);
    std::string::size_type slash = to.rfind('/');
    syncFolder(slash == std::string::npos ? "." : to.substr(0, slash));
    return true;
}

void removeOlderIndexFiles(const std::string& indexFolder, const std::string& ean) {
    ::unlink(inFolder(indexFolder, ean + ".qzx").c_str());
    for (int version = 1; version < kIndexFormatVersion; ++version) {
        ::unlink(inFolder(indexFolder, ean + "-" + std::to_string(version) + ".qzx").c_str());
    }
}

// Whether the index file is of a fixed-layout book (its first header says so).
bool isFixedLayoutIndex(const std::string& path) {
    QzIndexer::DataSet header;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t got = ::read(fd, header.bytes, sizeof header.bytes);
    ::close(fd);
    return got == static_cast<ssize_t>(sizeof header.bytes) &&
           header.get(QzIndexer::DataSet::kDocumentType) == QzIndexer::kDocumentTypeFixed;
}

// An extras file written before contents targets inside EPUB chapters were placed at their
// elements goes, and with it the index of a book that is not fixed-layout, whose chapters came
// from those entries: the tasks below make both again, once. The index goes first, so that a
// kill in between leaves the old extras file to be found again.
void dropOutdatedBookFiles(const std::string& indexFolder, const std::string& ean) {
    const std::string extras = VeskU_GenerateExtrasFilePath(ean);
    if (!exists(extras) || VeskU_IsCurrentExtrasFile(extras)) {
        return;
    }
    const std::string index = inFolder(indexFolder, VeskU_GenerateIndexFileName(ean));
    const bool rebuildIndex = exists(index) && !isFixedLayoutIndex(index);
    if (rebuildIndex) {
        ::unlink(index.c_str());
        QzIndexer::RemoveVersionRecord(index);
    }
    ::unlink(extras.c_str());
    QZ_LOG(kLog, QZUtil::kLogLevel_Succ, "Extras cache of EAN %s predates its contents' places%s",
           ean.c_str(), rebuildIndex ? "; its index is built again" : "");
}

// A page image ("<n>.jpg"), a redirector ("<n>.txt") or the completion file.
bool isThumbnailFile(const std::string& name) {
    if (name == "done.txt") {
        return true;
    }
    std::string::size_type dot = name.find('.');
    if (dot == 0 || dot == std::string::npos || name.find_first_not_of("0123456789") != dot) {
        return false;
    }
    std::string extension = name.substr(dot);
    return extension == ".jpg" || extension == ".txt";
}

// Whatever else lies in the book's thumbnail folder is what a killed write left behind.
void removeStaleTemporaryFiles(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        return;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && entry->d_type == DT_REG && !isThumbnailFile(name)) {
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

bool writeMarker(const std::string& path, const std::string& ean) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    bool ok = ::write(fd, ean.data(), ean.size()) == static_cast<ssize_t>(ean.size());
    return ::close(fd) == 0 && ok;
}

struct OpenTabs {
    std::set<std::string> eans;
    std::string selected;
};

OpenTabs readOpenTabs() {
    OpenTabs tabs;
    std::string record = VeskCC_GetStringValueForKey(g_strJSRegistrySubpath, std::string());
    if (record.size() > kMaxOpenTabsRecord) {
        QZ_LOG(kLog, QZUtil::kLogLevel_Error, "The open-tabs record (%zu bytes) is too large",
               record.size());
        return tabs;
    }
    std::string::size_type first = record.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || record[first] != '{') {
        return tabs;  // missing, or not the JSON object the reader writes
    }
    ObjectEntry root(record);
    ObjectEntry value = root.GetFirstObject("value");
    std::string selectedId = value.GetFirstObject("selected").m_value.GetString();
    auto items = value.m_children.find("items");
    if (items == value.m_children.end()) {
        return tabs;
    }
    size_t count = 0;
    for (const ObjectEntry& item : items->second) {
        if (++count > kMaxOpenTabs) {
            QZ_LOG(kLog, QZUtil::kLogLevel_Error, "Open tabs beyond %zu are left out",
                   kMaxOpenTabs);
            break;
        }
        std::string ean = item.GetFirstObject("ean").m_value.GetString();
        std::string id = item.GetFirstObject("id").m_value.GetString();
        if (tabs.selected.empty() && !ean.empty() && !id.empty() && id == selectedId) {
            tabs.selected = ean;
        }
        tabs.eans.insert(ean);
    }
    return tabs;
}

// The reason a book's index build failed, where later runs and the reader find it, and in the
// indexer's own log.
void recordFailure(const std::string& ean, const std::string& reason) {
    const std::string path = VeskU_GenerateIndexFailureFilePath(ean);
    if (!path.empty() && !VeskU_WriteTextFile(path, reason)) {
        QZ_LOG(kLog, QZUtil::kLogLevel_Error, "Could not write %s", path.c_str());
    }
    QZ_LOG(kLog, QZUtil::kLogLevel_Error, "EAN %s not indexed: %s", ean.c_str(), reason.c_str());
    VeskP_NSLog("EAN %s not indexed: %s", ean.c_str(), reason.c_str());
}

}  // namespace

unsigned BooksAtOnce(const std::string& setting) {
    auto positive = [](const char* text) -> unsigned long {
        if (!text || !*text || std::strspn(text, "0123456789") != std::strlen(text) ||
            std::strlen(text) > 6) {
            return 0;
        }
        return std::strtoul(text, nullptr, 10);
    };
    unsigned long books = positive(std::getenv("QZ_INDEXER_BOOKS"));
    if (books == 0) {
        books = positive(setting.c_str());
    }
    if (books == 0) {
        books = WorkerPool::availableCores() / 2;
    }
    return static_cast<unsigned>(std::max(1ul, std::min(books, 256ul)));
}

WorkProgress CurrentWork() {
    WorkProgress work;
    {
        std::lock_guard<std::mutex> lock(g_workMutex);
        work = g_work;
    }
    if (work.ean.empty()) {
        // Books side by side: where the runner's oldest book is.
        BookRunner* runner = g_runner.load();
        if (!runner || !runner->Work(&work))
            work = WorkProgress();
        return work;
    }
    if (work.task == "thumbnails") {
        work.done = g_thumbnailsDone.load();
    } else if (work.task == "index") {
        g_rmsdkDocument.progress(work.done, work.of);
    }
    return work;
}

void SetIndexingStack(IndexingStack* stack) {
    g_stack.store(stack);
}

IndexingStack* GetIndexingStack() {
    return g_stack.load();
}

void ShutdownIndexing() {
    QZ_LOG(kLog, QZUtil::kLogLevel_Succ, "Starting indexer termination");
    g_rmsdkDocument.shutdown();
    g_bCancelIndexing.store(true);
    if (BookRunner* runner = g_runner.load()) {
        runner->Stop();
    }
}

bool IndexProduct(const std::string& tempFolder, const std::string& indexFolder,
                  const std::string& ean, bool force, std::vector<std::string>* skipped) {
    if (ean.empty() || cancelled()) {
        return false;
    }
    const std::string name = VeskU_GenerateIndexFileName(ean);
    if (name.empty()) {
        return false;
    }
    const std::string marker = inFolder(indexFolder, ean + ".txt");
    if (exists(inFolder(indexFolder, name))) {
        // Indexed; a marker a kill left between installing and cleaning up goes too.
        ::unlink(marker.c_str());
        return false;
    }
    if (VeskU_IsIndexingCyanidePillPresent(ean)) {
        ::unlink(marker.c_str());
        return false;
    }
    if (!force && exists(marker)) {
        if (skipped) {
            skipped->push_back(ean);
        }
        return false;
    }
    writeMarker(marker, ean);
    // What an earlier build found wrong is said again only when this one fails too.
    const std::string failure = VeskU_GenerateIndexFailureFilePath(ean);
    ::unlink(failure.c_str());
    setWork(ean, "index");
    const std::string built = inFolder(tempFolder, name);
    bool installed = false;
    if (g_rmsdkDocument.createIndex(built, ean)) {
        if (cancelled()) {
            ::unlink(built.c_str());  // a stop came as the build ended: nothing is installed
        } else if (g_installGate && !g_installGate(ean)) {
            ::unlink(built.c_str());
            if (!cancelled()) {
                // As if killed here: the marker stays for the book's next run.
                setWork(std::string(), "");
                return false;
            }
        } else {
            if (install(built, inFolder(indexFolder, name))) {
                // What the writer knows of the file it wrote, for the readers that find it.
                QzIndexer::KeepWrittenVersionRecord(inFolder(indexFolder, name),
                                                    g_rmsdkDocument.writtenRecord());
                removeOlderIndexFiles(indexFolder, ean);
                installed = true;
            } else {
                recordFailure(ean, std::string("the index could not be put in place: ") +
                                       std::strerror(errno));
            }
            report(kIndexerStatus_IndexingEanDone, ean);
        }
    } else if (!cancelled() && !g_rmsdkDocument.failure().empty()) {
        ::unlink(built.c_str());
        recordFailure(ean, g_rmsdkDocument.failure());
    }
    setWork(std::string(), "");
    ::unlink(marker.c_str());
    return installed;
}

void CreatePageThumbnails(const std::string& ean) {
    if (ean.empty() || cancelled()) {
        return;
    }
    IndexingStack* stack = GetIndexingStack();
    const std::string donePath = VeskU_GenerateThumbFilePath(ean, -1);
    if (!stack || donePath.empty() || exists(donePath)) {
        return;
    }
    dp::KitLockGuard lock;  // the whole task, as no other kit work may move the reader
    std::unique_ptr<ThumbnailReader> reader = stack->OpenThumbnailReader(ean);
    if (!reader) {
        return;
    }
    report(kIndexerStatus_ThumbnailsStarted, ean);
    const int pages = reader->GetPageCount();
    setWork(ean, "thumbnails", pages);
    QZ_LOG(kLog, QZUtil::kLogLevel_Succ, "Creating page thumbnails for EAN %s (%d pages)",
           ean.c_str(), pages);
    removeStaleTemporaryFiles(donePath.substr(0, donePath.rfind('/')));
    int visited = 0;
    for (int page = 0; page < pages; ++page) {
        if (cancelled()) {
            break;
        }
        const std::string image = VeskU_GenerateThumbFilePath(ean, page);
        const std::string redirector = VeskU_GenerateThumbRedirectorPath(ean, page);
        if (!exists(image) && !exists(redirector)) {
            reader->CreateThumbnail(page, image, redirector);
        }
        ++visited;
        g_thumbnailsDone.store(visited);
    }
    setWork(std::string(), "");
    if (visited == pages) {
        VeskU_WriteTextFile(donePath, ean);
        report(kIndexerStatus_ThumbnailsDone, ean);
    }
    QZ_LOG(kLog, QZUtil::kLogLevel_Succ, "Thumbnails created for %d of %d pages for EAN %s",
           visited, pages, ean.c_str());
}

namespace {

bool performTasks(const std::string& ean, const std::string& tempFolder,
                  const std::string& indexFolder, std::vector<std::string>* skipped,
                  bool pageImages) {
    // The EAN names files: one that fails the check gets no task at all.
    if (!ean.empty() && !VeskU_IsSafeEan(ean, "indexer")) {
        QZ_LOG(kLog, QZUtil::kLogLevel_Error, "Skipping a book whose EAN cannot name a file");
        return false;
    }
    if (!ean.empty() && !cancelled()) {
        dropOutdatedBookFiles(indexFolder, ean);
    }
    if (!ean.empty() && !cancelled() && !exists(VeskU_GenerateExtrasFilePath(ean))) {
        setWork(ean, "extras");
        g_rmsdkDocument.createExtrasCache(ean);
        setWork(std::string(), "");
        report(kIndexerStatus_ExtrasDone, ean);
    }
    if (pageImages) {
        CreatePageThumbnails(ean);
    }
    return IndexProduct(tempFolder, indexFolder, ean, false, skipped);
}

}  // namespace

bool PerformIndexerTasksOnEan(const std::string& ean, const std::string& tempFolder,
                              const std::string& indexFolder, std::vector<std::string>* skipped) {
    return performTasks(ean, tempFolder, indexFolder, skipped, true);
}

void PrepareBookTasks(IndexingStack& stack) {
    IndexingStack* books = &stack;
    g_rmsdkDocument.setBookOpener(
        [books](const std::string& ean, std::string* why) { return books->OpenBook(ean, why); });
    g_rmsdkDocument.setStatusCallback(report);
}

bool RunBookTasks(const std::string& ean, bool force, std::vector<std::string>* skipped) {
    if (force) {
        return IndexProduct(VeskP_GetTempPath(), VeskU_GetIndexFolderPath(), ean, true, nullptr);
    }
    return PerformIndexerTasksOnEan(ean, VeskP_GetTempPath(), VeskU_GetIndexFolderPath(), skipped);
}

void SetIndexInstallGate(std::function<bool(const std::string& ean)> gate) {
    g_installGate = std::move(gate);
}

bool RunSomeBookTasks(const std::string& ean, BookTasks tasks, std::vector<std::string>* skipped) {
    if (tasks == BookTasks::AllButPageImages) {
        return performTasks(ean, VeskP_GetTempPath(), VeskU_GetIndexFolderPath(), skipped, false);
    }
    if (VeskU_IsSafeEan(ean, "indexer")) {
        CreatePageThumbnails(ean);
    }
    return false;
}

void OrderForBooksSideBySide(std::vector<LibraryProductEntry>& products) {
    std::stable_sort(products.begin(), products.end(),
                     [](const LibraryProductEntry& a, const LibraryProductEntry& b) {
                         if (a.neverRead != b.neverRead) {
                             return b.neverRead;
                         }
                         return a.neverRead && a.bytes > b.bytes;
                     });
}

void IndexLockerContent() {
    g_bCancelIndexing.store(false);
    IndexingStack* stack = GetIndexingStack();
    if (!stack) {
        QZ_LOG(kLog, QZUtil::kLogLevel_Error, "No native stack to index with");
        return;
    }
    if (stack->Start() != kReturnCode_OK) {
        return;
    }
    report(kIndexerStatus_IndexingStarted, std::string());
    PrepareBookTasks(*stack);

    const std::string tempFolder = VeskP_GetTempPath();
    const std::string indexFolder = VeskU_GetIndexFolderPath();
    std::vector<std::string> skipped;
    const OpenTabs tabs = readOpenTabs();
    int processed = 0;
    // With a runner, books go side by side and their outcomes are counted when they end.
    BookRunner* runner = stack->Runner();
    g_runner.store(runner);
    if (runner && g_bCancelIndexing.load()) {
        runner->Stop();  // a stop that came before the runner was known
    }
    auto book = [&](const std::string& ean, uint64_t bytes, const std::string& kind) {
        if (runner) {
            // An empty EAN has no tasks; one that fails the check gets none either.
            if (ean.empty()) {
                return false;
            }
            if (VeskU_IsSafeEan(ean, "indexer")) {
                runner->Run(ean, false, bytes, kind);
            } else {
                QZ_LOG(kLog, QZUtil::kLogLevel_Error,
                       "Skipping a book whose EAN cannot name a file");
            }
            return false;
        }
        return PerformIndexerTasksOnEan(ean, tempFolder, indexFolder, &skipped);
    };
    auto collect = [&] {
        if (!runner) {
            return;
        }
        for (const BookRunner::Outcome& outcome : runner->Finish()) {
            processed += outcome.installed ? 1 : 0;
            skipped.insert(skipped.end(), outcome.skipped.begin(), outcome.skipped.end());
        }
    };
    if (!tabs.selected.empty()) {
        processed = book(tabs.selected, 0, std::string());
        // The book the reader shows is done before any other starts: alone, it has the machine.
        collect();
    }
    for (const std::string& ean : tabs.eans) {
        if (cancelled()) {
            break;
        }
        if (ean != tabs.selected && book(ean, 0, std::string())) {
            ++processed;
        }
    }
    if (!cancelled()) {
        std::vector<LibraryProductEntry> products = stack->ProductsByLastReading();
        if (runner) {
            OrderForBooksSideBySide(products);
        }
        for (const LibraryProductEntry& product : products) {
            if (cancelled()) {
                break;
            }
            if (product.downloaded && tabs.eans.count(product.ean) == 0 &&
                book(product.ean, product.bytes, product.kind)) {
                ++processed;
            }
        }
    }
    collect();
    if (processed == 0) {
        for (const std::string& ean : skipped) {
            if (cancelled()) {
                break;
            }
            if (runner) {
                runner->Run(ean, true, 0, std::string());
            } else {
                IndexProduct(tempFolder, indexFolder, ean, true, nullptr);
            }
        }
        skipped.clear();
        collect();
    }
    g_runner.store(nullptr);
    report(kIndexerStatus_IndexingFinished, std::string());
    stack->Shutdown();
}

}  // namespace QzIndexer
