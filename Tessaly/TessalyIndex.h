// `tessaly index`: the reader side of the native stack started, the books added, the indexer
// followed to the end of its run.
#pragma once

#include <functional>

#include "TessalyApp.h"

namespace Tessaly {

struct IndexSettings {
    double checkSeconds = 0.25;  // how often the indexer's presence is checked
    double startSeconds = 30;    // how long it may take to appear
    double graceSeconds = 5;     // a hung indexer's time between TERM and KILL
    double stopSeconds = 60;     // how long an indexer being replaced may take to end
};

// 0 when every book is indexed; 2 when a book was refused or not indexed; 3 when the indexer
// did not start or ended before its run finished; 1 when startStack (the reader side's start-up,
// which launches the indexer) failed.
int RunIndex(const QZPlatform::Bundle& bundle, const Command& command,
             const IndexSettings& settings, const std::function<bool()>& startStack);

// Hands one status of the indexer to the run under way.
void OnIndexerStatus(int status, const char* param);

}  // namespace Tessaly
