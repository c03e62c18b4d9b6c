/*
 * Owns the one process-wide lock and the glue's shared values. Scoped guards in the glue and the
 * kit's own lock calls both go through the same enter and exit helpers, so one per-thread depth
 * counts either kind of hold and can tell whether the calling thread is inside. The other globals
 * are plain variables without locking of their own, except the extras size limit, which is atomic.
 */
#include "VeskU_GlueGlobals.h"

#include <atomic>

#include "Kit.h"
#include "Logger.h"

QZUtil::CriticalSection g_globalCS;

namespace {

// Nested entry by one thread raises this to 2, and the lock counts as held until it is back at 0.
thread_local int t_globalLockDepth = 0;

void enterGlobalLock() {
    g_globalCS.enter();
    ++t_globalLockDepth;
}

void exitGlobalLock() {
    --t_globalLockDepth;
    g_globalCS.exit();
}

class GlobalCSKitLock : public dp::KitLock {
  public:
    GlobalCSKitLock() { dp::setKitLock(this); }
    ~GlobalCSKitLock() override { dp::setKitLock(nullptr); }
    void lock() override { enterGlobalLock(); }
    void unlock() override { exitGlobalLock(); }
    bool tryLock() override {
        // A failed attempt must return before the count: no unlock() follows it, so the depth
        // would stay one too high.
        if (!g_globalCS.tryEnter())
            return false;
        ++t_globalLockDepth;
        return true;
    }
};

// After g_globalCS in this unit: made after it and gone before it.
GlobalCSKitLock g_kitLock;

// 16u << 20 is 16 * 1,048,576 = 16,777,216 bytes, in force until the setter is called.
std::atomic<uint64_t> g_extrasFileSizeLimit{16u << 20};

}  // namespace

VeskU_GlobalLock::VeskU_GlobalLock() {
    enterGlobalLock();
}

VeskU_GlobalLock::~VeskU_GlobalLock() {
    exitGlobalLock();
}

bool VeskU_HoldsGlobalLock() {
    return t_globalLockDepth > 0;
}

std::string g_strApplicationUniqueEventAndClassName = "{7BD3161D-70E8-4309-883C-A306DDCB8CCA}";
std::string g_strApplicationIndexerUniqueEventAndClassName =
    "Indexer{5C223BEF-EFCD-495d-8764-9DC90AAC1430}";
std::string g_strUserGuideFileName;
std::string g_strAppTitle;
std::vector<std::string> g_themes;
std::string g_strCloseFullScreenButtonImage;
std::string g_strLeftArrorImage;
std::string g_strRigthtArrorImage;
std::string g_strScrollbarLeftSpacerImage;
std::string g_strScrollbarRightSpacerImage;
std::string g_strScrollbarGradientBackgroundImage;
std::string g_strScrollbarGradientImage;
std::string g_strSourceID = "P001000007";
std::string g_strDeviceName = "windows";
std::string g_strUpdateUrlSuffix;
std::string g_strRevID;
std::string g_strUpdateID;
std::string g_strPartnerCode;
std::string g_strQzEnvironmentHeaderValue;
VeskU_SystemButtonsPNGs g_SystemButtonsPNGs;
int32_t g_DefaultWindowSize[8] = {600, 600, 960, 960, 1024, 1024, 535, 535};

bool VeskU_IsSafeEan(const std::string& ean, const char* caller) {
    bool safe =
        !ean.empty() && ean.size() <= 64 && ean[0] != '.' && ean.find("..") == std::string::npos;
    // Separators, colons, spaces and bytes above 0x7f all fall outside these ranges, so "a/b"
    // fails here while "a..b" has already failed above.
    for (char c : ean) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        safe = safe && allowed;
    }
    if (!safe) {
        std::string shown = ean.substr(0, 80);
        // Control characters become '?' in the logged copy, so a refused value cannot break the
        // log line.
        for (char& c : shown) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '?';
        }
        QZUtil::Logger::log("GLUE", QZUtil::kLogLevel_Error, __FILE__, __LINE__, caller,
                            "Refusing EAN \"%s\": not a file name", shown.c_str());
    }
    return safe;
}

uint64_t VeskU_GetExtrasFileSizeLimit() {
    return g_extrasFileSizeLimit.load(std::memory_order_relaxed);
}

void VeskU_SetExtrasFileSizeLimit(uint64_t bytes) {
    g_extrasFileSizeLimit.store(bytes, std::memory_order_relaxed);
}
