// `tessaly index`: the books added to the library where they lie, the open tabs written, the
// indexer handed the library, a line per book as its statuses arrive, and the reader kept up as
// the indexer's parent until the run has finished.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "Applications.h"
#include "Bundle.h"
#include "Bus.h"
#include "Contributor.h"
#include "HangWatchdog.h"
#include "IndexProgress.h"
#include "IndexerStatus.h"
#include "IndexingStack.h"
#include "LibraryParams.h"
#include "MainLoop.h"
#include "Product.h"
#include "ReaderLibrary.h"
#include "RezaVadiz.h"
#include "RezaVadizProducts.h"
#include "TessalyApp.h"
#include "TessalyIndex.h"
#include "VeskP_IndexerControl.h"
#include "VeskP_IndexerManager.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_IndexerControl.h"
#include "VeskU_Library.h"

namespace Tessaly {

namespace {

IndexProgress* g_progress = nullptr;  // the run's, on the main loop's thread

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The title and the file of a product, as the progress lines name a book.
std::string bookName(const std::string& ean) {
    QZClient::Product product(ean);
    const std::string path = product[QZClient::ProductParams::assetPath];
    const std::string title = TitleOf(ean);
    return path.empty() ? title : title + " (" + baseName(path) + ")";
}

// Adds the book where it lies, with the title and author it gives; false when it is not added
// (already there counts as true).
bool addBook(const std::string& path, bool& added) {
    added = false;
    QZClient::Product product("");
    const ReturnCode rc = VeskCC_AddSideLoadedContent(path, 0, product);
    if (rc.GetBaseCode() == kReturnCode_FilesExistsException)
        return true;
    if (rc.failed()) {
        std::printf("%s: not added: %s\n", OneLine(path).c_str(), rc.GetDescriptiveError().c_str());
        return false;
    }
    VeskU_FileMetadata metadata;
    VeskU_ParseFileMetadata(path, metadata);
    product.setTitles({metadata.title});
    QZClient::Contributor author("");
    author[QZClient::ContributorParams::lastName] = metadata.author;
    author[QZClient::ContributorParams::role] = "Author";
    product.addContributors({author});
    added = true;
    std::printf("added %s\n", OneLine(bookName(product.getEan())).c_str());
    return true;
}

// The hang guard hears the statuses itself: it needs the sender's pid, which the bus gives.
void guardStatuses(QZPlatform::MainLoop& loop, HangWatchdog& watchdog) {
    QZPlatform::Bus::session().addNotificationObserver(
        "INDEXER_STATUS_NOTIFICATION",
        [&watchdog](const QZPlatform::Notification& notification) {
            auto status = notification.userInfo.find("status");
            if (status == notification.userInfo.end())
                return;
            int value = 0;
            const std::string& text = status->second;
            auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
            if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size())
                return;
            auto param = notification.userInfo.find("param");
            const bool safe = param != notification.userInfo.end() &&
                              VeskU_IsSafeEan(param->second, "indexer status");
            watchdog.onStatus(value, safe ? param->second : std::string(),
                              static_cast<pid_t>(notification.senderPid));
        },
        &loop);
}

// The real path of the program of this reader's indexer.
std::string indexerProgram(const QZPlatform::Bundle& reader) {
    QZPlatform::Bundle corvina;
    if (QZPlatform::Bundle::open(reader.resourcesPath() + "/Corvina.app", corvina).failed())
        return std::string();
    char* resolved = ::realpath(corvina.executablePath().c_str(), nullptr);
    const std::string path = resolved ? resolved : "";
    ::free(resolved);
    return path;
}

// A setting of this reader's indexer (its Info.plist), empty when there is none.
std::string indexerSetting(const QZPlatform::Bundle& reader, const char* key) {
    QZPlatform::Bundle corvina;
    if (QZPlatform::Bundle::open(reader.resourcesPath() + "/Corvina.app", corvina).failed())
        return std::string();
    return corvina.infoString(key);
}

// The indexer's peak resident memory, while it still runs.
void printPeakMemory() {
    for (const QZPlatform::RunningApplication& app :
         QZPlatform::RunningApplications(GetIndexerAppBundleId())) {
        std::ifstream status("/proc/" + std::to_string(app.pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.compare(0, 6, "VmHWM:") == 0) {
                std::printf("indexer peak memory: %.1f MiB (pid %ld)\n",
                            std::atof(line.c_str() + 6) / 1024.0, static_cast<long>(app.pid));
            }
        }
    }
}

}  // namespace

void OnIndexerStatus(int status, const char* param) {
    if (g_progress)
        g_progress->onStatus(status, param ? param : "", now());
}

int RunIndex(const QZPlatform::Bundle& bundle, const Command& command,
             const IndexSettings& settings, const std::function<bool()>& startStack) {
    QZPlatform::MainLoop& loop = QZPlatform::MainLoop::main();
    // The start-up launches the indexer on the library as it is: its statuses are heard from
    // the start (they wait on the bus until the loop runs). Progress comes through the
    // manager, which hears only this reader's indexer.
    VeskP_IndexerManager::registerForIndexerStatusNotifications();
    const double limit = std::atof(bundle.infoString("Hang Limit").c_str());
    WatchdogActions actions;
    actions.writePill = [](const std::string& ean) { VeskP_IndexerManager::writeCyanidePill(ean); };
    actions.reportHang = [](const std::string& ean) {
        VeskU_ProcessIndexerStatus(kIndexerStatus_KilledForHang, ean.c_str());
    };
    actions.relaunch = [] { VeskU_CopyDbAndLaunchIndexerApp(); };
    const unsigned booksAtOnce = QzIndexer::BooksAtOnce(indexerSetting(bundle, "Books At Once"));
    HangWatchdog watchdog(loop, indexerProgram(bundle), limit > 0 ? limit : 1800,
                          settings.graceSeconds, actions, booksAtOnce);
    guardStatuses(loop, watchdog);
    double launched = now();
    if (!startStack())
        return 1;

    const std::vector<std::string> books = BookFilesOf(command.books, stdout);
    size_t refused = 0;
    size_t added = 0;
    for (const std::string& book : books) {
        bool fresh = false;
        if (!addBook(book, fresh))
            ++refused;
        added += fresh;
    }
    std::fflush(stdout);
    if (!command.open.empty()) {
        std::vector<std::string> tabs;
        for (const std::string& ean : command.open) {
            if (VeskU_IsSafeEan(ean, "open tabs"))
                tabs.push_back(ean);
        }
        VeskCC_SetValueForKey(g_strJSRegistrySubpath, OpenTabsRecord(tabs), false);
    }
    // The indexer started before the books and the tabs: it gets the new library. The one it
    // replaces is waited out first (a copy still ending would take the new library's request
    // and then quit), so its queued statuses are not heard either.
    if (added > 0 || !command.open.empty()) {
        const double patience = now() + settings.stopSeconds;
        do {
            VeskU_TerminateIndexerAppSynchronously();
        } while (VeskP_IsIndexerAppRunning() && now() < patience);
        VeskU_CopyDbAndLaunchIndexerApp();
        launched = now();
    }

    ReaderLibrary library;
    const size_t count = library.ProductEans().size();
    IndexProgress progress(
        stdout, count, bookName,
        [](const std::string& ean) { return IndexFileWords(VeskU_GenerateIndexFilePath(ean)); },
        booksAtOnce);
    g_progress = &progress;

    // The run ends with status 2; the indexer gone before it ends the run with the reason.
    std::string failure;
    bool seenRunning = false;
    auto check = loop.repeating(settings.checkSeconds, [&] {
        if (progress.finished()) {
            loop.stop();
            return;
        }
        const bool running = VeskP_IsIndexerAppRunning();
        seenRunning = seenRunning || running || progress.heard();
        if (!running && (seenRunning || now() - launched > settings.startSeconds)) {
            failure = seenRunning ? "the indexer ended before its run finished"
                                  : "the indexer did not start";
            loop.stop();
        }
    });
    loop.run();
    loop.cancelTimer(check);
    g_progress = nullptr;
    int status = progress.printTotals(now());
    printPeakMemory();
    if (!failure.empty()) {
        std::printf("tessaly: %s\n", failure.c_str());
        status = 3;
    }
    VeskU_TerminateIndexerAppSynchronously();
    std::fflush(stdout);
    if (status == 0 && refused)
        status = 2;
    return status;
}

}  // namespace Tessaly
