// Bringing the native stack up and down, in the reader (forIndexing false) and in the indexer
// (true): configuration, the kit with its providers, the cloud client on the process's database
// ("RezaVadiz.db" or the indexer's copy "RezaVadiz_ForIndexing.db"), and on the reader side the
// migrations of earlier databases, a pending sign-out and the follow-ups of a run.
#pragma once

#include <chrono>
#include <string>

#include "ReturnCode.h"

// 1000 when the client runs. A failed start-up can be shut down like a complete one.
ReturnCode VeskU_InitExternalComponents(bool forIndexing);
void VeskU_ShutdownExternalComponents(bool forIndexing, bool dropTables);
// Whether the reader side's start-up hands the library to its indexer and its shutdown ends the
// indexer (true unless set otherwise). A reader process that only reads the library (a search,
// a listing) sets false and leaves the library's indexer and its run alone.
void VeskU_SetReaderDrivesIndexer(bool drives);

// 40 upper-case hexadecimal digits: SHA-1 over the primary MAC address and the login name.
std::string VeskU_GetDeviceFingerprint();

// Waits while registered threads run (25 checks when silent, else 5); true means go on
// closing. Not silent and threads left: the host is asked (DisplayConfirm).
bool VeskU_CheckForRunningThreadsOnShutdown(bool silent);
// The pause between two checks (a second; tests shorten it).
void VeskU_SetRunningThreadsCheckInterval(std::chrono::milliseconds interval);

// The reader's "testing/unittest.log" in the HTML folder, open from start-up to shutdown.
std::string VeskU_UnitTestLogPath();

// Supplied by each program: a new database may be made only after this answers 1000; after a new
// one was made on the reader side, the old client's data can be brought in.
ReturnCode VeskUH_EnsureNoUnsyncedClientApi10Changes();
void VeskUH_InitDbFromClient10Db();
