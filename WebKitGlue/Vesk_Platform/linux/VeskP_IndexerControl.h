// The reader's control of its indexer, Corvina, which ships in its resources as
// "Corvina.app" and runs under this reader's indexer bundle identifier.
#pragma once

#include <string>

// Already running: asked to index again (the bus command "reIndex"), true. Otherwise started
// from the bundle; true when it runs after ten quick checks.
bool VeskP_LaunchIndexerApp();
bool VeskP_IsIndexerAppRunning();
// Asks every running copy to end (SIGTERM), forcing (SIGKILL) one that cannot be asked.
void VeskP_TerminateIndexerApp();

class VeskP_Helpers {
  public:
    // "<main bundle>/Contents/Resources/<name>.app"; a copy inside a Trash is deleted (links
    // not followed) and never handed out. Empty when there is none.
    static std::string urlForHelperApp(const std::string& name);
};
