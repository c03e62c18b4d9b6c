// Process-wide state of the document and reader glue: the global kit lock and the values that
// the configuration reader fills at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CriticalSection.h"

// The one recursive lock around every kit call. The kit takes the same lock on its own entries
// (it is handed to dp::setKitLock when this unit is initialised), so glue and kit never hold two
// locks that could invert.
extern QZUtil::CriticalSection g_globalCS;

// Holds g_globalCS for its scope, as every kit call in the glue does.
class VeskU_GlobalLock {
  public:
    VeskU_GlobalLock();
    ~VeskU_GlobalLock();
    VeskU_GlobalLock(const VeskU_GlobalLock&) = delete;
    VeskU_GlobalLock& operator=(const VeskU_GlobalLock&) = delete;
};
// True while the calling thread holds g_globalCS through the glue or the kit.
bool VeskU_HoldsGlobalLock();

// Sixteen window-button images: for the states active, inactive, pressed and hover, each the
// images of close, maximize, minimize and restore.
struct VeskU_SystemButtonsPNGs {
    std::string images[16];
};

extern std::string g_strApplicationUniqueEventAndClassName;
extern std::string g_strApplicationIndexerUniqueEventAndClassName;
extern std::string g_strUserGuideFileName;
extern std::string g_strAppTitle;
extern std::vector<std::string> g_themes;
extern std::string g_strCloseFullScreenButtonImage;
extern std::string g_strLeftArrorImage;
extern std::string g_strRigthtArrorImage;
extern std::string g_strScrollbarLeftSpacerImage;
extern std::string g_strScrollbarRightSpacerImage;
extern std::string g_strScrollbarGradientBackgroundImage;
extern std::string g_strScrollbarGradientImage;
extern std::string g_strSourceID;
extern std::string g_strDeviceName;
extern std::string g_strUpdateUrlSuffix;
extern std::string g_strRevID;
extern std::string g_strUpdateID;
extern std::string g_strPartnerCode;
extern std::string g_strQzEnvironmentHeaderValue;
extern VeskU_SystemButtonsPNGs g_SystemButtonsPNGs;
// Portrait width minimum and initial, portrait height minimum and initial, then the same for
// landscape.
extern int32_t g_DefaultWindowSize[8];

// An EAN that may become part of a file name: 1 to 64 of [A-Za-z0-9_.-], no leading "." and no
// "..". Logs a refused one under the caller's name.
bool VeskU_IsSafeEan(const std::string& ean, const char* caller);

// Largest docExtras file that is read (bytes); a larger one is removed and rebuilt.
uint64_t VeskU_GetExtrasFileSizeLimit();
void VeskU_SetExtrasFileSizeLimit(uint64_t bytes);
