// The reader's answers to the calls the native stack makes in the program that hosts it.
#include <string>

#include "HeadlessProvider.h"
#include "IndexerStatus.h"
#include "PluginScreen.h"
#include "ReadingSession.h"
#include "ReturnCode.h"
#include "TessalyIndex.h"

// The document class the reader plug-in finds by name in this program (exported through the
// program's dynamic symbol list).
extern "C" {
OmbrelDocumentClass WkglQzReaderDocumentWrapper = {OMBREL_ABI_VERSION,
                                                   &Tessaly::CreatePluginDocument};
}

VeskP_IPlatformProvider* VeskP_CreatePlatformProvider() {
    return new Tessaly::HeadlessProvider();
}

void VeskUI_OnIndexerStatus(IndexerStatus status, const char* param) {
    Tessaly::OnIndexerStatus(status, param);
}

void VeskUI_OnChatterboxDoneSpeaking() {}
void VeskUI_DisableChatterboxEvents() {}

// The provider of the view `tessaly read` shows; other views (the stack's off-screen ones
// never ask) get none.
VeskUI_IReaderProvider* VeskUI_CreateReaderProvider(VeskU_Reader* reader) {
    Tessaly::ReadingSession* session = Tessaly::ReadingSession::current();
    return session ? session->providerFor(reader) : nullptr;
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
