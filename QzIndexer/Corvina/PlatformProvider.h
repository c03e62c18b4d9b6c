// Corvina's answers to the native stack: a background indexer has no user interface, so every
// operation of the provider does nothing or answers "no", except ReportIndexerStatus, which
// tells the reader of the indexer's progress with the bus notification
// "INDEXER_STATUS_NOTIFICATION" ("status": the value in decimal; "param": the parameter, sent
// only when it is non-empty valid UTF-8, which is all the bus carries).
#pragma once

#include <string>

#include "VeskP_NoUIPlatformProvider.h"

namespace Corvina {

extern const char* const kIndexerStatusNotification;     // "INDEXER_STATUS_NOTIFICATION"
extern const char* const kIndexerHeartbeatNotification;  // "INDEXER_HEARTBEAT_NOTIFICATION"

// Corvina's provider without the reports.
using PlatformProviderStub = VeskP_NoUIPlatformProvider;

class PlatformProvider : public PlatformProviderStub {
  public:
    void ReportIndexerStatus(IndexerStatus status, const std::string& param) override;
};

// Strict UTF-8 (no overlong forms, surrogates, values past U+10FFFF or NUL bytes).
bool IsValidUtf8(const std::string& text);

}  // namespace Corvina
