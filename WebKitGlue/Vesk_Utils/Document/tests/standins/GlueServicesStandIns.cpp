#include <atomic>

#include "GlueStandIns.h"
#include "VeskU_GlueServices.h"

namespace {

std::atomic<int> g_indexerLaunches{0};
std::atomic<int> g_dirtyEans{0};

}  // namespace

namespace gluestandins {

int IndexerLaunches() {
    return g_indexerLaunches.load();
}

int DirtyEanCalls() {
    return g_dirtyEans.load();
}

void Reset() {
    g_indexerLaunches = 0;
    g_dirtyEans = 0;
}

}  // namespace gluestandins

// The real one stops and starts the indexer program over the running client's database; the
// glue's tests only look at whether it was asked.
void VeskU_CopyDbAndLaunchIndexerApp() {
    ++g_indexerLaunches;
}

void VeskU_SetDirtyEAN(const std::string& /*ean*/) {
    ++g_dirtyEans;
}
