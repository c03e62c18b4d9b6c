// The test Corvina's indexer run, in place of the indexing driver: it reports the statuses it
// is given and lasts as long as it is told, scaled like the shell's waits.
//   CORVINA_TEST_RUN       seconds a run lasts (default 5)
//   CORVINA_TEST_STOP      seconds it takes to stop once asked (default 0); "never": it hangs
//   CORVINA_TEST_STATUSES  "status[:param]" items separated by ";", reported as the run starts
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "CorvinaAppDelegate.h"
#include "QzIndexer.h"
#include "VeskP_IPlatformProvider.h"

namespace QzIndexer {
namespace {

std::atomic<bool> g_stopRequested{false};

double seconds(const char* name, double fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::atof(text) : fallback;
}

void reportScriptedStatuses() {
    const char* text = std::getenv("CORVINA_TEST_STATUSES");
    if (!text) {
        return;
    }
    if (!g_pPlatformProvider) {
        g_pPlatformProvider = VeskP_CreatePlatformProvider();
    }
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ';')) {
        std::string::size_type colon = item.find(':');
        int status = std::atoi(item.substr(0, colon).c_str());
        std::string param = colon == std::string::npos ? std::string() : item.substr(colon + 1);
        g_pPlatformProvider->ReportIndexerStatus(static_cast<IndexerStatus>(status), param);
    }
}

}  // namespace

void IndexLockerContent() {
    g_stopRequested.store(false);
    reportScriptedStatuses();
    const double scale = Corvina::TimeScaleFromEnvironment();
    const char* stop = std::getenv("CORVINA_TEST_STOP");
    const bool hangs = stop && std::string(stop) == "never";
    auto end = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(seconds("CORVINA_TEST_RUN", 5) * scale));
    while (std::chrono::steady_clock::now() < end) {
        if (g_stopRequested.load() && !hangs) {
            std::this_thread::sleep_for(
                std::chrono::duration<double>(seconds("CORVINA_TEST_STOP", 0) * scale));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (hangs && g_stopRequested.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void ShutdownIndexing() {
    g_stopRequested.store(true);
}

WorkProgress CurrentWork() {
    return WorkProgress();
}

}  // namespace QzIndexer

// The scripted run needs no native stack, and has no book workers.
void Corvina::InstallIndexingStack() {}
int Corvina::RunIfBookWorker(int, char**) {
    return -1;
}
