// The reader's control of its library's indexer, Corvina, which ships in its resources as
// "Corvina.app" and runs under this reader's indexer bundle identifier.
//
// An indexer belongs to one library: it holds the lock file "Corvina.lock" in the library's data
// folder while it runs. The library's indexer is the process that holds that lock, wherever its
// bundle lies, and any copy this process launched that still runs (a copy takes the lock as it
// starts, or ends at once when another copy holds it). A program of the indexer's identifier
// that works for another library (another data folder) is never counted, asked or signalled.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Already running: asked to index again (the bus command "reIndex" to the library's indexer),
// true. Otherwise started from the bundle; true when it runs after ten quick checks.
bool VeskP_LaunchIndexerApp();
bool VeskP_IsIndexerAppRunning();
// Asks each of the library's indexers to end (SIGTERM), forcing (SIGKILL) one that cannot be
// asked; does not wait.
void VeskP_TerminateIndexerApp();
// Ends each of the library's indexers still running at once (SIGKILL); how many it killed.
int VeskP_ForceTerminateIndexerApp();

// The library's indexer lock: "Corvina.lock" in the application-data folder.
std::string VeskP_IndexerLockPath();
// The processes of the library's indexer, in pid order.
std::vector<pid_t> VeskP_LibraryIndexerPids();
bool VeskP_IsLibraryIndexer(pid_t pid);

class VeskP_Helpers {
  public:
    // "<main bundle>/Contents/Resources/<name>.app"; a copy inside a Trash is never handed out,
    // and is deleted (links not followed) unless a program runs from it. Empty when there is
    // none.
    static std::string urlForHelperApp(const std::string& name);
};
