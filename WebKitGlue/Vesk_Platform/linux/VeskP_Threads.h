// Threads for the host: each call runs a function of two pointers on a thread of its own. A
// process-wide manager keeps each thread's record and drops the records of finished threads on
// a two-second tick: a tick marks the records it finds not running, the next tick drops them.
#pragma once

#include <vector>

typedef unsigned int (*VeskP_ThreadFunction)(void*, void*);

// A handle (a serial number, never 0) of the started thread; 0 when no thread could be made.
unsigned int VeskP_BeginThread(VeskP_ThreadFunction function, void* first, void* second);
// Does nothing: it neither waits for nor stops the thread.
void VeskP_EndThread(unsigned int handle);

namespace VeskP_Internal {
// One clean-up tick, as the manager's timer runs it (tests).
void ThreadManagerTick();
// Handles still registered, in order of starting (tests).
std::vector<unsigned int> ThreadManagerHandles();
// Whether the record of a handle is marked (false when dropped).
bool ThreadManagerIsMarked(unsigned int handle);
// Whether the record of a handle says its function runs (false when dropped).
bool ThreadManagerIsRunning(unsigned int handle);
}  // namespace VeskP_Internal
