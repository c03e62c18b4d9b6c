// The reader's control of its indexer: the copy of the library database the indexer reads,
// starting and stopping it, and what the reader makes of its status reports.
#pragma once

#include <chrono>
#include <string>

#include "IndexerStatus.h"

namespace QZClient {
class Product;
}

// Asks the library's indexer to end, then checks a second apart (the interval is a setting for
// tests) whether it still runs; one still running after the grace (VeskP_Settings'
// indexerStopGraceSeconds, 10 s) is killed ("indexer has been forced to terminate"). True when
// no indexer of the library runs afterwards.
bool VeskU_TerminateIndexerAppSynchronously();
void VeskU_SetIndexerCheckInterval(std::chrono::milliseconds interval);
// Stops the indexer, writes the object cache to the database and, under the store's lock,
// copies the database to "RezaVadiz_ForIndexing.db" through a temporary file renamed over it;
// starts the indexer (or asks the running one to index again) only when the copy is complete.
// A failed copy is logged; the old copy stays and nothing is started.
void VeskU_CopyDbAndLaunchIndexerApp();

// Deletes a book's file (and, unless keepIndexerFiles, what the indexer made for it), stopping
// the indexer first when it works on that book and starting it again afterwards on a fresh copy.
// True when the file is gone or there was none; false when it is on the dead list.
bool VeskU_DeleteDownloadedFile(const std::string& ean, const std::string& path,
                                bool keepIndexerFiles);
// The product's file ("AssetPath", emptied in the record; committing is the caller's) and what
// the indexer made for it.
bool VeskU_DeleteDownloadedFile(QZClient::Product& product);

// One status report of the indexer: the EAN it works on is remembered (3, 7, 9) or forgotten
// (4, 8, 10); a forced end (5, 6) is reported to analytics; every report reaches the host's
// VeskUI_OnIndexerStatus. A null parameter reads as empty.
void VeskU_ProcessIndexerStatus(IndexerStatus status, const char* param);
// The EAN the indexer last reported working on; empty when none.
std::string VeskU_EanIndexerIsWorkingOn();

namespace VeskU_Internal {
void SetEanIndexerIsWorkingOn(const std::string& ean);
}

// Supplied by each program that handles the indexer's reports.
void VeskUI_OnIndexerStatus(IndexerStatus status, const char* param);
