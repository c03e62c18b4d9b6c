// `tessaly index`: the reader side of the native stack started, the books added, the library's
// indexer followed to the end of its run.
#pragma once

#include <functional>

#include "Applications.h"
#include "TessalyApp.h"

namespace Tessaly {

struct IndexSettings {
    double checkSeconds = 0.25;  // how often the indexer's presence is checked
    double startSeconds = 30;    // how long it may take to appear
    double graceSeconds = 5;     // a hung indexer's time between TERM and KILL
};

// 0 when every book the command named is indexed; 2 when one of them was refused or is not
// indexed; 3 when the indexer did not start or ended before its run finished; 1 when startStack
// (the reader side's start-up) failed.
int RunIndex(const QZPlatform::Bundle& bundle, const Command& command,
             const IndexSettings& settings, const std::function<bool()>& startStack);

// Hands one status of the indexer to the run under way.
void OnIndexerStatus(int status, const char* param);

// Holds the library's lock ("Library.lock" in its data folder) for a command that changes the
// library (index, remove), waiting while another command holds it; says once on out whom it
// waits for. False when the lock cannot be had at all.
bool TakeLibraryLock(QZPlatform::SingleInstanceLock& lock, FILE* out);

}  // namespace Tessaly
