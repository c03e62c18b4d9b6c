// Corvina's versions of the hooks the native stack calls in the program that hosts it.
#include <string>

#include "IndexerStatus.h"
#include "PlatformProvider.h"
#include "ReturnCode.h"

// Corvina has no user interface and no reading views.
class VeskU_Reader;
class VeskUI_IReaderProvider;

VeskP_IPlatformProvider* VeskP_CreatePlatformProvider() {
    return new Corvina::PlatformProvider();
}

void VeskUI_OnChatterboxDoneSpeaking() {}
void VeskUI_DisableChatterboxEvents() {}
void VeskUI_OnIndexerStatus(IndexerStatus, const char*) {}

VeskUI_IReaderProvider* VeskUI_CreateReaderProvider(VeskU_Reader*) {
    return nullptr;
}

void VeskUH_InitDbFromClient10Db() {}

std::string VeskUH_GetSideloadedEan(const std::string&) {
    return std::string();
}

ReturnCode VeskUH_EnsureNoUnsyncedClientApi10Changes() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}
