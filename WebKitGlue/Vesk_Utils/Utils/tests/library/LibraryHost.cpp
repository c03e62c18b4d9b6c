// The library tests' part of their program's host: the kit's document types and the note
// upgrade that the reader glue will supply (reporting its state); the document manager's dirty
// marks are recorded on their way to it. Hooks and callbacks come from the start-up host.
#include <gtest/gtest.h>

#include <mutex>

#include "Kit.h"
#include "LibraryTestSupport.h"
#include "StartupHost.h"
#include "VeskU_DocumentGlueSeams.h"
#include "VeskU_DocumentManager.h"

namespace {

std::mutex g_lock;
std::vector<std::pair<std::string, bool>> g_dirty;
int g_noteUpgrades = 0;

class KitEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(0, dp::platformInit(0xFFFFFFFF));
        dp::documentRegisterEPUB();
        dp::documentRegisterPDF();
    }
};
const auto* const g_kit = ::testing::AddGlobalTestEnvironment(new KitEnvironment);

}  // namespace

// The document manager's dirty mark, recorded on its way to the real manager (the test program
// is linked with --wrap for it).
#define QZ_DIRTY_FLAG \
    _ZN21VeskU_DocumentManager20SetDocumentDirtyFlagERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEb
#define QZ_JOIN(a, b) a##b
#define QZ_WRAPPED(prefix, name) QZ_JOIN(prefix, name)
extern "C" void QZ_WRAPPED(__real_, QZ_DIRTY_FLAG)(const std::string& ean, bool dirty);
extern "C" void QZ_WRAPPED(__wrap_, QZ_DIRTY_FLAG)(const std::string& ean, bool dirty) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_dirty.emplace_back(ean, dirty);
    }
    QZ_WRAPPED(__real_, QZ_DIRTY_FLAG)(ean, dirty);
}

void UpgradeNotePositionData(VeskU_ProgressCallback callback, void* context) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        ++g_noteUpgrades;
    }
    if (callback) {
        callback(kProgressStatusEx_UpgradingNotePositions, QZ_RC(kReturnCode_OK), 0, 0, context);
    }
}

namespace librarytest {

void SetHostEan(const std::string& ean) {
    std::lock_guard<std::mutex> hold(gluetest::HostLock());
    gluetest::Host().sideloadedEan = ean;
}

std::vector<std::pair<std::string, bool>> DirtyMarks() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_dirty;
}

void ClearDirtyMarks() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_dirty.clear();
}

int NoteUpgrades() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_noteUpgrades;
}

}  // namespace librarytest
