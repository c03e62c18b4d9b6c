// Apart from the indexer control: only a program that hears the indexer's reports supplies the
// host callback.
#include "ClientAnalytics.h"
#include "VeskU_IndexerControl.h"

void VeskU_ProcessIndexerStatus(IndexerStatus status, const char* param) {
    // Only the uses in this function get the empty string; the host callback below receives the
    // original pointer, null included.
    const std::string parameter = param ? param : "";
    switch (status) {
        case kIndexerStatus_IndexingEan:
        case kIndexerStatus_ThumbnailsStarted:
        case kIndexerStatus_ExtrasStarted:
            VeskU_Internal::SetEanIndexerIsWorkingOn(parameter);
            break;
        case kIndexerStatus_IndexingEanDone:
        case kIndexerStatus_ThumbnailsDone:
        case kIndexerStatus_ExtrasDone:
            // Forgets whatever EAN was remembered, without comparing it with the one reported as
            // done.
            VeskU_Internal::SetEanIndexerIsWorkingOn(std::string());
            break;
        case kIndexerStatus_KilledForMemoryUse:
        case kIndexerStatus_KilledForHang:
            QZClient_Analytics::LogErrorAndSendAnalytics(
                "GLUE", QZUtil::kLogLevel_Error, "INDEXER", "", __FILE__, __LINE__, __func__,
                "Indexer was hard-terminated while processing EAN %s (%s)", parameter.c_str(),
                status == kIndexerStatus_KilledForMemoryUse ? "excessive memory use" : "hang");
            break;
        default:
            break;
    }
    // Comes after the switch, so a host that asks for VeskU_EanIndexerIsWorkingOn in its callback
    // already sees the state this report led to.
    VeskUI_OnIndexerStatus(status, param);
}
