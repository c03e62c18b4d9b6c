// The reader stand-in's commands: the command line, the resident reader that answers the bus,
// and the updater started from it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Bundle.h"
#include "TessalySearch.h"

namespace Tessaly {

struct Command {
    enum Kind {
        kResident,
        kIndex,
        kSearch,
        kList,
        kRemove,
        kUpdate,
        kRead,
        kHelp,
        kBad
    } kind = kResident;
    // index
    std::vector<std::string> open;   // --open EAN,...
    std::vector<std::string> books;  // index: files and folders; remove: identifiers or files
    // search
    bool phrase = false;
    bool notes = false;
    int count = 10;
    std::vector<std::string> words;
    // update
    bool fromMenu = false;
    // read
    struct Read {
        std::string book;                // an EAN of the library or a book's file; empty: the hit's
        bool plugin = false;             // --plugin: shown through the reader plug-in
        int hit = 0;                     // --hit N: opened at hit N of the last search
        std::vector<std::string> steps;  // empty: the steps come from standard input
    } read;
    std::string error;  // kBad: what is wrong
};

Command ParseCommand(const std::vector<std::string>& arguments);
// The arguments of `read` (arguments[0] is "read") into command; false with command.error set.
bool ParseReadArguments(const std::vector<std::string>& arguments, Command& command);
const char* Usage();

// Text safe for one output line: control characters as \xNN.
std::string OneLine(const std::string& text);

// Owns the bundle identifier on the session bus and serves its commands until SIGTERM or
// SIGINT, or until the session bus goes: `handleQZURL` prints its "qz_protocol" as a line on
// out; `search` answers a search of its library (ResidentSearch.h), its note matches printed by
// printNotes when given. 1 when the name is taken or no bus is there.
int RunResident(const QZPlatform::Bundle& bundle, FILE* out,
                const std::function<void(const SearchRequest&, FILE*)>& printNotes = nullptr);

// Starts the updater inside the bundle with this process's standard streams and waits for it;
// its exit status. When the updater could not fetch the update list (its exit status 3), that is
// said on standard error.
int RunUpdate(const QZPlatform::Bundle& bundle, bool fromMenu);

// `index`, `search`, `list`, `remove` and `read`: the native stack started for the reader, the
// command run, the stack shut down.
int RunLibraryCommand(const QZPlatform::Bundle& bundle, const Command& command);

// Blocks SIGTERM and SIGINT in every thread made from now on and has a thread of its own stop
// the main loop when one arrives. Call before any thread is made.
void StopMainLoopOnSignals();

}  // namespace Tessaly
