// The reader's answers to the calls the native stack makes in the program that hosts it.
#include <string>

#include "HeadlessProvider.h"
#include "IndexerStatus.h"
#include "ReturnCode.h"
#include "TessalyIndex.h"

// The stand-in opens no reading view: readers it makes have no host-side provider.
class VeskU_Reader;
class VeskUI_IReaderProvider;

VeskP_IPlatformProvider* VeskP_CreatePlatformProvider() {
    return new Tessaly::HeadlessProvider();
}

void VeskUI_OnIndexerStatus(IndexerStatus status, const char* param) {
    Tessaly::OnIndexerStatus(status, param);
}

void VeskUI_OnChatterboxDoneSpeaking() {}
void VeskUI_DisableChatterboxEvents() {}

VeskUI_IReaderProvider* VeskUI_CreateReaderProvider(VeskU_Reader*) {
    return nullptr;
}

// No earlier client's database exists to bring in, and no earlier client's changes wait.
void VeskUH_InitDbFromClient10Db() {}

ReturnCode VeskUH_EnsureNoUnsyncedClientApi10Changes() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// A sideloaded book's EAN is its content's digest.
std::string VeskUH_GetSideloadedEan(const std::string&) {
    return std::string();
}
