// `tessaly search` answered by the resident Tessaly of the same library, whose index reader
// keeps what it read between searches. The resident holds "Resident.lock" in the library's data
// folder and answers the bus command "search" under a name made from that lock's path, so that
// the residents of two libraries never meet. The searching program checks that the answer
// comes from the holder of its own library's lock and for its own folder, bounds it, and waits
// at most a time limit; otherwise it says why and searches itself.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

#include "Bus.h"
#include "TessalySearch.h"

namespace Tessaly {

// "<data folder>/Resident.lock"; the resident holds it (flock) and writes its pid into it.
std::string ResidentLockPath();
// The pid the lock file names while that process runs; -1 otherwise. (Asking the kernel who
// holds the lock means reading /proc/locks, which takes tens of milliseconds on a busy machine.)
pid_t ResidentPid();
// Writes this process's pid into the held lock file; false when it cannot.
bool WriteResidentPid();
// The reader's identifier and a digest of the lock's real path.
std::string ResidentBusName(const std::string& identifier);

// Bounds on what the resident and the searching program hand each other.
constexpr size_t kMaxResidentWords = 256;
constexpr size_t kMaxResidentText = 768 * 1024;  // printed output and complaints together

// The resident's answer to "search": "result" ("ok", or why not), its "library" (real path) and
// "pid", and with "ok" the search's "status", "out" and "err". A search it leaves to the
// program ("declined: ...") is one the program does as well itself. printNotes as in
// SearchRequest.
QZPlatform::UserInfo AnswerSearch(
    const QZPlatform::UserInfo& parameters,
    const std::function<void(const SearchRequest&, FILE*)>& printNotes);

// The request as the bus carries it, and back (false with why for one out of bounds).
QZPlatform::UserInfo SearchParameters(const SearchRequest& request);
bool ReadSearchParameters(const QZPlatform::UserInfo& parameters, SearchRequest& request,
                          std::string& why);

// The resident's reply checked against the library's real path and the lock holder's pid:
// true with its status and texts; false with why ("declined: ..." for a search left to the
// program).
bool ReadSearchReply(const QZPlatform::UserInfo& reply, const std::string& library, pid_t holder,
                     int& status, std::string& out, std::string& err, std::string& why);

enum class ResidentAnswer {
    kNone,      // no resident holds the library's lock, or it declined: search here
    kFailed,    // it did not answer soundly (`why` says how): search here
    kAnswered,  // its output went to out and err, its status to `status`
};

// Asks the resident of this library, if one runs, waiting at most limitMs for its answer. A
// named resident that has left the bus (its name has no owner) counts as none.
ResidentAnswer SearchByResident(const std::string& identifier, const SearchRequest& request,
                                int limitMs, FILE* out, FILE* err, int& status, pid_t& resident,
                                std::string& why);

}  // namespace Tessaly
