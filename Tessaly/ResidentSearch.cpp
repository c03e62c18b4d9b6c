/*
 * Lets a search be answered by a resident process over the session bus, and holds both ends of
 * that exchange. The asking side, SearchByResident, takes the resident's pid from the lock file,
 * sends the request as a map of strings and prints the reply once ReadSearchReply has accepted it.
 * The resident's side, AnswerSearch, checks the map, runs the search into memory and returns its
 * output and exit status. Both ends must agree on the keys, their number and the size limit, so a
 * change to one needs the same change in the other.
 */
#include "ResidentSearch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Applications.h"
#include "SearchStack.h"
#include "TessalyApp.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"

namespace Tessaly {

namespace {

// A result that starts with this makes SearchByResident return kNone, as if there were no
// resident, rather than kFailed. ReadSearchReply leaves the prefix in its reason for that test.
constexpr const char* kDeclined = "declined: ";
// What a reply may hold: result, library, pid, status, out, err.
constexpr size_t kReplyKeys = 6;

bool parseNumber(const std::string& text, size_t digits, long& value) {
    // Only digits pass, so signs and blanks are refused, and value is left alone on failure. The
    // length limit comes before atol, which reports no overflow; callers allow 10 digits at most,
    // which a 64-bit long holds.
    if (text.empty() || text.size() > digits ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::atol(text.c_str());
    return true;
}

std::string valueOf(const QZPlatform::UserInfo& map, const std::string& key) {
    auto found = map.find(key);
    return found == map.end() ? std::string() : found->second;
}

// Ctrl-C while the resident searches ends the program as a stopped search here does.
void onInterrupt(int) {
    // A signal handler may call only async-signal-safe functions, which write and _exit are and
    // stdio is not. The exit status 130 is 128 plus SIGINT's number, 2.
    static const char kStopped[] = "tessaly: the search was stopped (Ctrl-C)\n";
    ssize_t written = ::write(2, kStopped, sizeof kStopped - 1);
    (void)written;
    ::_exit(130);
}

// The stream's text, closed; false (nothing kept) past the bound.
bool takeText(FILE* stream, char*& buffer, size_t& size, std::string& text) {
    // The stream is closed first because open_memstream brings the buffer and its size up to date
    // only on a flush or close. The buffer is freed on both outcomes.
    std::fclose(stream);
    const bool within = size <= kMaxResidentText;
    if (within)
        text.assign(buffer, size);
    std::free(buffer);
    return within;
}

}  // namespace

std::string ResidentLockPath() {
    return VeskP_PathAppendComponent(VeskU_GetApplicationDataFolderPath(true), "Resident.lock",
                                     true);
}

pid_t ResidentPid() {
    const int fd = ::open(ResidentLockPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    char text[24];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    long pid = 0;
    // The file must hold digits and a closing newline, such as "1234" and a line end, so an empty
    // or half-written one gives no pid. A failed read returns -1 and stops at got <= 1. Pids 0 and
    // 1 are refused, since kill with 0 would mean the caller's own process group, and the upper
    // bound keeps the cast to pid_t exact.
    if (got <= 1 || text[got - 1] != '\n' ||
        !parseNumber(std::string(text, static_cast<size_t>(got - 1)), 10, pid) || pid <= 1 ||
        pid > 0x7fffffff)
        return -1;
    // Signal 0 sends nothing and only tests whether the process exists. EPERM also means that it
    // does, but belongs to another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? static_cast<pid_t>(pid) : -1;
}

bool WriteResidentPid() {
    // There is no O_CREAT, so the lock file must exist already. O_TRUNC keeps the tail of a
    // longer, older pid from staying behind the new one.
    const int fd = ::open(ResidentLockPath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const std::string pid = std::to_string(::getpid()) + "\n";
    const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    // close stands first in the condition so that it runs even after a short write.
    return ::close(fd) == 0 && written;
}

std::string ResidentBusName(const std::string& identifier) {
    // The lock file's path goes into the name, so both ends must use the same identifier and data
    // folder to meet.
    return QZPlatform::InstanceBusName(identifier, ResidentLockPath());
}

QZPlatform::UserInfo SearchParameters(const SearchRequest& request) {
    // Five fixed keys, then one per word: a search for two words sends seven, the last two being
    // word.0 and word.1. ReadSearchParameters relies on this count.
    QZPlatform::UserInfo parameters{{"library", LibraryFolder()},
                                    {"phrase", request.phrase ? "1" : "0"},
                                    {"notes", request.notes ? "1" : "0"},
                                    {"best", std::to_string(request.best)},
                                    {"words", std::to_string(request.words.size())}};
    for (size_t i = 0; i < request.words.size(); ++i)
        parameters["word." + std::to_string(i)] = request.words[i];
    return parameters;
}

bool ReadSearchParameters(const QZPlatform::UserInfo& parameters, SearchRequest& request,
                          std::string& why) {
    long words = 0, best = 0;
    // The count is bounded before it is used in the size test and the loop below.
    if (!parseNumber(valueOf(parameters, "words"), 3, words) || words < 1 ||
        static_cast<size_t>(words) > kMaxResidentWords) {
        why = "no word, or too many";
        return false;
    }
    if (!parseNumber(valueOf(parameters, "best"), 6, best) || best < 1) {
        why = "no count of hits";
        return false;
    }
    const std::string phrase = valueOf(parameters, "phrase"), notes = valueOf(parameters, "notes");
    if ((phrase != "0" && phrase != "1") || (notes != "0" && notes != "1")) {
        why = "a switch that is neither 0 nor 1";
        return false;
    }
    // The exact size, together with finding each word.N below, leaves no room for an unknown key.
    // The library key is checked by AnswerSearch beforehand.
    if (parameters.size() != 5 + static_cast<size_t>(words)) {
        why = "unknown parameters";
        return false;
    }
    // From here the request changes: if a word is missing it is left partly filled, and the caller
    // must drop it.
    request.words.clear();
    for (long i = 0; i < words; ++i) {
        auto word = parameters.find("word." + std::to_string(i));
        if (word == parameters.end()) {
            why = "a word is missing";
            return false;
        }
        request.words.push_back(word->second);
    }
    request.phrase = phrase == "1";
    request.notes = notes == "1";
    request.best = static_cast<size_t>(best);
    return true;
}

QZPlatform::UserInfo AnswerSearch(
    const QZPlatform::UserInfo& parameters,
    const std::function<void(const SearchRequest&, FILE*)>& printNotes) {
    const std::string library = LibraryFolder();
    QZPlatform::UserInfo reply{{"library", library}, {"pid", std::to_string(::getpid())}};
    SearchRequest request;
    std::string why;
    // The library is compared before the rest is read, so a request meant for another folder is
    // never searched here. An empty folder name is refused even if both sides agree on it.
    if (valueOf(parameters, "library") != library || library.empty()) {
        reply["result"] = "another library: this resident serves " + library;
        return reply;
    }
    if (!ReadSearchParameters(parameters, request, why)) {
        reply["result"] = "a malformed request: " + why;
        return reply;
    }
    // A function can't travel in a map of strings, so the resident supplies its own.
    request.printNotes = printNotes;
    char* outText = nullptr;
    char* errText = nullptr;
    size_t outSize = 0, errSize = 0;
    FILE* out = ::open_memstream(&outText, &outSize);
    FILE* err = ::open_memstream(&errText, &errSize);
    // One stream may have opened without the other, so each is closed only if it exists; free
    // accepts a null pointer.
    if (!out || !err) {
        if (out)
            std::fclose(out);
        if (err)
            std::fclose(err);
        std::free(outText);
        std::free(errText);
        reply["result"] = std::string(kDeclined) + "no memory for the output";
        return reply;
    }
    // Stays 1 when there is no library: that counts as a completed search with a complaint, and
    // the reply still says ok.
    int status = 1;
    {
        // The store is opened for each search, so that each sees the library as it is now;
        // the index reader's caches stay for the process.
        SearchStack stack;
        switch (stack.open()) {
            case SearchStack::kOpen:
                status = Search(request, out, err);
                break;
            case SearchStack::kNoLibrary:
                std::fprintf(err, "tessaly: %s\n", stack.why().c_str());
                break;
            case SearchStack::kFullStack:
                why = stack.why();
                // A reason set here turns the whole reply into a declined one further down.
                break;
        }
    }
    std::string printed, complaints;
    // A single & runs both calls whatever the first returns; with && a failure of the first would
    // leave the second stream open and its buffer unfreed.
    const bool within =
        takeText(out, outText, outSize, printed) & takeText(err, errText, errSize, complaints);
    if (!why.empty()) {
        // The limit holds for both texts together: two that each take 60 % of it pass takeText and
        // are still declined.
        reply["result"] = kDeclined + why;
    } else if (!within || printed.size() + complaints.size() > kMaxResidentText) {
        reply["result"] = std::string(kDeclined) + "the output is larger than the bus carries";
    } else {
        reply["result"] = "ok";
        reply["status"] = std::to_string(status);
        reply["out"] = printed;
        reply["err"] = complaints;
    }
    return reply;
}

bool ReadSearchReply(const QZPlatform::UserInfo& reply, const std::string& library, pid_t holder,
                     int& status, std::string& out, std::string& err, std::string& why) {
    const std::string result = valueOf(reply, "result");
    // The result is judged before the number of fields, because a refusal holds only result,
    // library and pid and would otherwise be reported as a miscount.
    if (result.compare(0, std::strlen(kDeclined), kDeclined) == 0) {
        why = OneLine(result.substr(0, 200));
        return false;
    }
    if (result != "ok") {
        why = "it answered \"" + OneLine(result.substr(0, 200)) + "\"";
        return false;
    }
    if (reply.size() != kReplyKeys) {
        why = "its answer holds " + std::to_string(reply.size()) + " fields, not " +
              std::to_string(kReplyKeys);
        return false;
    }
    if (valueOf(reply, "library") != library) {
        why =
            "it serves another library (" + OneLine(valueOf(reply, "library").substr(0, 400)) + ")";
        return false;
    }
    long pid = 0, code = 0;
    // This compares the pid the reply states about itself; SearchByResident has by then compared
    // the one the bus reports.
    if (!parseNumber(valueOf(reply, "pid"), 10, pid) || pid != static_cast<long>(holder)) {
        why = "its answer came from pid " + OneLine(valueOf(reply, "pid").substr(0, 20)) +
              ", not from the holder of the library's resident lock";
        return false;
    }
    if (!parseNumber(valueOf(reply, "status"), 3, code) || code > 255) {
        why = "its answer has no exit status";
        return false;
    }
    const std::string& printed = reply.at("out");
    const std::string& complaints = reply.at("err");
    if (printed.size() + complaints.size() > kMaxResidentText) {
        why = "its answer is larger than a search prints";
        return false;
    }
    // The outputs are set only after the last check, so on false the caller's status and texts are
    // as they were.
    status = static_cast<int>(code);
    out = printed;
    err = complaints;
    return true;
}

ResidentAnswer SearchByResident(const std::string& identifier, const SearchRequest& request,
                                int limitMs, FILE* out, FILE* err, int& status, pid_t& resident,
                                std::string& why) {
    // resident is set on every path, to -1 when no living process is named. Too many words also
    // mean kNone, since the resident would refuse them.
    resident = ResidentPid();
    if (resident <= 0 || request.words.size() > kMaxResidentWords)
        return ResidentAnswer::kNone;
    QZPlatform::UserInfo reply;
    struct sigaction interrupt {
    }, previous{};
    interrupt.sa_handler = onInterrupt;
    sigemptyset(&interrupt.sa_mask);
    // The handler is in place only while the bus call waits, and the previous one returns before
    // the result is looked at, so no return path leaves it behind.
    sigaction(SIGINT, &interrupt, &previous);
    long replier = -1;
    const ReturnCode rc = QZPlatform::Bus::session().sendCommand(
        ResidentBusName(identifier), "search", SearchParameters(request), &reply, limitMs,
        &replier);
    sigaction(SIGINT, &previous, nullptr);
    if (rc.failed() && rc.GetBaseCode() == kReturnCode_NotFoundException)
        return ResidentAnswer::kNone;  // gone before the question: a search like any other
    if (rc.failed()) {
        // sd-bus's own time-out and a recipient that left without answering share an error
        // name; the time-out is told by its text.
        const bool late = rc.GetBaseCode() == kReturnCode_NetworkTimeoutException &&
                          (rc.GetInfo().find("timed out") != std::string::npos ||
                           rc.GetInfo().find("no answer from") == 0);
        // Milliseconds are rounded up to whole seconds: 1500 gives (1500 + 999) / 1000 = 2, and
        // 1000 gives 1.
        why = late ? "no answer within " + std::to_string((limitMs + 999) / 1000) + " s"
                   : OneLine(rc.GetInfo().substr(0, 400));
        return ResidentAnswer::kFailed;
    }
    if (replier != static_cast<long>(resident)) {
        // The answer's own pid is its word; the bus daemon's is the sender's.
        why = "its answer came from pid " + std::to_string(replier) +
              ", not from the holder of the library's resident lock";
        return ResidentAnswer::kFailed;
    }
    std::string printed, complaints;
    // Nothing has been printed up to this point, so after kNone the caller can run the search
    // itself without doubling any output.
    if (!ReadSearchReply(reply, LibraryFolder(), resident, status, printed, complaints, why))
        return why.compare(0, std::strlen(kDeclined), kDeclined) == 0 ? ResidentAnswer::kNone
                                                                      : ResidentAnswer::kFailed;
    std::fwrite(printed.data(), 1, printed.size(), out);
    std::fwrite(complaints.data(), 1, complaints.size(), err);
    return ResidentAnswer::kAnswered;
}

}  // namespace Tessaly
