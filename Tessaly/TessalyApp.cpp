/*
 * Parses the command line, runs the resident that answers the session bus, and starts the updater
 * as a child process. ParseCommand only fills a Command and reports mistakes through its kind and
 * error; it runs nothing. RunResident takes the library's lock, serves its bus names and then
 * blocks in the main loop until a signal taken by StopMainLoopOnSignals, or the loss of the bus,
 * stops it.
 */
#include "TessalyApp.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "Applications.h"
#include "Bus.h"
#include "MainLoop.h"
#include "ResidentSearch.h"
#include "SearchStack.h"
#include "StringUtils.h"

extern char** environ;

namespace Tessaly {

namespace {

// How often the resident looks whether the session bus is still there.
constexpr double kBusCheckSeconds = 0.5;
// The updater's exit status when it could not fetch or read the update list.
constexpr int kUpdateListMissing = 3;

// Takes 1 to 999999: six digits at most keep atoi within int, and the digit check rules out signs
// and spaces. "000" passes both checks but is refused as zero, with out already overwritten.
bool parseCount(const std::string& text, int& out) {
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::atoi(text.c_str());
    return out > 0;
}

}  // namespace

const char* Usage() {
    return "usage: tessaly                      run resident (answers the bus until TERM)\n"
           "       tessaly index [--open EAN,...] BOOK|FOLDER...\n"
           "       tessaly search [--phrase] [--notes] [-n N] WORD...\n"
           "       tessaly list\n"
           "       tessaly remove IDENTIFIER|FILE...\n"
           "       tessaly update [--from-menu]\n"
           "       tessaly read [--plugin] [--hit N] BOOK [STEP...]   (steps: tessaly help)\n";
}

// An empty list gives a default Command. On a mistake the fields parsed so far stay filled, so
// kind must be looked at before anything else.
Command ParseCommand(const std::vector<std::string>& arguments) {
    Command command;
    if (arguments.empty())
        return command;
    auto bad = [&command](const std::string& why) {
        command.kind = Command::kBad;
        command.error = why;
        return command;
    };
    const std::string& verb = arguments[0];
    // After "--" a word with a leading dash is an operand: "search -- -n" looks for "-n". A lone
    // "-" is an operand even before it, since an option needs more than one character.
    bool options = true;  // until "--"
    if (verb == "index") {
        command.kind = Command::kIndex;
        for (size_t i = 1; i < arguments.size(); ++i) {
            const std::string& a = arguments[i];
            if (options && a == "--") {
                options = false;
            } else if (options && a == "--open") {
                // Steps onto the option's value, which is taken as it stands even with a leading
                // dash; the loop then moves past it.
                if (++i == arguments.size())
                    return bad("--open needs EAN,...");
                QZUtil::Tokenize(arguments[i], command.open, ",");
            } else if (options && a.size() > 1 && a[0] == '-') {
                return bad("unknown option " + OneLine(a));
            } else {
                command.books.push_back(a);
            }
        }
        if (command.books.empty())
            return bad("index needs a book or a folder");
    } else if (verb == "search") {
        command.kind = Command::kSearch;
        for (size_t i = 1; i < arguments.size(); ++i) {
            const std::string& a = arguments[i];
            if (options && a == "--") {
                options = false;
            } else if (options && a == "--phrase") {
                command.phrase = true;
            } else if (options && a == "--notes") {
                command.notes = true;
            } else if (options && a == "-n") {
                // The end of the list is tested first, so arguments[i] is not read past it. With
                // "-n 5 whale" the count becomes 5 and "whale" the only word.
                if (++i == arguments.size() || !parseCount(arguments[i], command.count))
                    return bad("-n needs a positive count");
            } else if (options && a.size() > 1 && a[0] == '-') {
                return bad("unknown option " + OneLine(a));
            } else {
                command.words.push_back(a);
            }
        }
        if (command.words.empty())
            return bad("search needs a word");
    } else if (verb == "list") {
        command.kind = Command::kList;
        if (arguments.size() > 1)
            return bad("list takes no argument");
    } else if (verb == "remove") {
        command.kind = Command::kRemove;
        for (size_t i = 1; i < arguments.size(); ++i) {
            if (options && arguments[i] == "--")
                options = false;
            else if (options && arguments[i].size() > 1 && arguments[i][0] == '-')
                return bad("unknown option " + OneLine(arguments[i]));
            else
                command.books.push_back(arguments[i]);
        }
        if (command.books.empty())
            return bad("remove needs a book's identifier or file");
    } else if (verb == "update") {
        // Unlike the verbs above, this one takes no operand and no "--": anything but --from-menu
        // is refused.
        command.kind = Command::kUpdate;
        for (size_t i = 1; i < arguments.size(); ++i) {
            if (arguments[i] != "--from-menu")
                return bad("unknown option " + OneLine(arguments[i]));
            command.fromMenu = true;
        }
    } else if (verb == "read") {
        // Gets the whole list, verb included, and leaves its reason in command.error. The bad
        // helper then assigns that string to itself, which std::string allows, and sets the kind.
        if (!ParseReadArguments(arguments, command))
            return bad(command.error);
    } else if (verb == "help" || verb == "--help" || verb == "-h") {
        command.kind = Command::kHelp;
    } else {
        return bad("unknown command " + OneLine(verb));
    }
    return command;
}

std::string OneLine(const std::string& text) {
    return QZUtil::OneLine(text);
}

void StopMainLoopOnSignals() {
    // Static because the detached thread goes on using it after this function has returned.
    static sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // A new thread inherits the mask, so this has to run before other threads are started; one
    // that left the signals unblocked could take them with their default action, ending the
    // process before the loop can stop in order.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([] {
        int signal = 0;
        // sigwait returns non-zero on an error, and then the wait is repeated. The thread takes
        // one signal, stops the loop and ends.
        while (sigwait(&set, &signal) != 0) {
        }
        QZPlatform::MainLoop::main().stop();
    }).detach();
}

// Returns 0 after an ordinary stop, and 1 when the resident cannot start or the bus has gone. The
// order is lock, pid, library name, then the bundle's own name, so nothing is served for a library
// whose lock another process holds.
int RunResident(const QZPlatform::Bundle& bundle, FILE* out,
                const std::function<void(const SearchRequest&, FILE*)>& printNotes) {
    QZPlatform::MainLoop& loop = QZPlatform::MainLoop::main();
    // One handler serves both bus names, so a link or a search is answered the same way under
    // either.
    const QZPlatform::Bus::CommandHandler answer = [out, printNotes](
                                                       const std::string& command,
                                                       const QZPlatform::UserInfo& parameters) {
        if (command == "handleQZURL") {
            auto url = parameters.find("qz_protocol");
            // OneLine keeps a link to a single line of output, and the flush passes it on at once
            // even when out is a pipe or a file.
            std::fprintf(out, "%s\n", OneLine(url == parameters.end() ? "" : url->second).c_str());
            std::fflush(out);
            return QZPlatform::UserInfo{{"result", "ok"}};
        }
        if (command == "search") {
            std::fprintf(out, "tessaly: a search under way\n");
            std::fflush(out);
            QZPlatform::UserInfo reply = AnswerSearch(parameters, printNotes);
            const std::string& result = reply["result"];
            // The temporary strings behind c_str() live until fprintf returns, so both branches
            // may hand out their pointers.
            std::fprintf(out, "tessaly: a search %s\n",
                         result == "ok" ? ("answered (status " + reply["status"] + ")").c_str()
                                        : ("not answered: " + OneLine(result)).c_str());
            std::fflush(out);
            return reply;
        }
        return QZPlatform::UserInfo{{"result", "unknown command"}};
    };
    // The library's searches, under a name of its own: the residents of two libraries run side
    // by side, and a second one of this library finds the lock held.
    QZPlatform::SingleInstanceLock library;
    // Stays empty when the configuration cannot be read; the steps below take that as "no library
    // served here".
    std::string libraryName;
    if (ReadReaderConfiguration()) {
        const std::string lock = ResidentLockPath();
        // Made before the lock is tried, because the message about a held lock names it.
        libraryName = ResidentBusName(bundle.identifier());
        if (library.acquire(lock).failed()) {
            std::fprintf(stderr,
                         "tessaly: cannot own %s on the session bus: the resident Tessaly (pid "
                         "%ld) serves this library\n",
                         libraryName.c_str(), static_cast<long>(QZPlatform::LockHolder(lock)));
            return 1;
        }
        // Written before the name is served: a searching program finds the resident by this pid
        // and checks the reply against it.
        if (!WriteResidentPid()) {
            std::fprintf(stderr, "tessaly: cannot write this process's pid into %s\n",
                         lock.c_str());
            return 1;
        }
        ReturnCode rc = QZPlatform::Bus::session().serveCommands(libraryName, answer, &loop);
        if (rc.failed()) {
            std::fprintf(stderr, "tessaly: cannot own %s on the session bus (%s)\n",
                         libraryName.c_str(), rc.GetDescriptiveError().c_str());
            return 1;
        }
    } else {
        std::fprintf(stderr,
                     "tessaly: the reader's configuration cannot be read: no library searches "
                     "are answered here\n");
    }
    // Failing to get this second name is fatal only when no library name is served either. With a
    // library name the resident goes on and answers searches alone.
    ReturnCode rc = QZPlatform::Bus::session().serveCommands(bundle.identifier(), answer, &loop);
    if (rc.failed() && libraryName.empty()) {
        std::fprintf(stderr, "tessaly: cannot own %s on the session bus (%s)\n",
                     bundle.identifier().c_str(), rc.GetDescriptiveError().c_str());
        return 1;
    }
    if (rc.failed()) {
        // The reader of another library has it: the URL router's links go there.
        std::fprintf(stderr,
                     "tessaly: %s is owned by another program on the session bus (the URL "
                     "router's links go to it): answering this library's searches only\n",
                     bundle.identifier().c_str());
    }
    // Names the bundle's identifier when that was obtained, otherwise the library's name.
    std::fprintf(out, "tessaly: resident as %s, pid %ld\n",
                 (rc.failed() ? libraryName : bundle.identifier()).c_str(),
                 static_cast<long>(::getpid()));
    if (!libraryName.empty())
        std::fprintf(out, "tessaly: answers the searches of the library in %s as %s\n",
                     LibraryFolder().c_str(), libraryName.c_str());
    std::fflush(out);
    // Started for its session, it ends with it.
    auto watch = loop.repeating(kBusCheckSeconds, [&loop] {
        // Stopping the loop here leads to the same clean-up as a signal; the check after the loop
        // tells the two apart.
        if (!QZPlatform::Bus::session().available())
            loop.stop();
    });
    // Blocks until the timer above or the signal thread calls stop.
    loop.run();
    loop.cancelTimer(watch);
    // The loop ends with this function: no command may be handed to it after.
    if (!libraryName.empty())
        QZPlatform::Bus::session().stopServing(libraryName);
    // Only a name that was really obtained is given up; after a failure it belongs to another
    // program.
    if (!rc.failed())
        QZPlatform::Bus::session().stopServing(bundle.identifier());
    if (!QZPlatform::Bus::session().available()) {
        std::fprintf(stderr, "tessaly: the session bus is gone: quitting\n");
        return 1;
    }
    return 0;
}

// Runs the updater to its end and passes its exit status on. A result of 1 can also mean that it
// was missing, could not be started or could not be waited for.
int RunUpdate(const QZPlatform::Bundle& bundle, bool fromMenu) {
    const std::string farrow = bundle.resourcesPath() + "/Farrow.app/Contents/bin/farrow";
    if (::access(farrow.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "tessaly: no updater at %s\n", farrow.c_str());
        return 1;
    }
    std::vector<std::string> args{farrow};
    if (fromMenu)
        args.push_back("-fromMenu YES");  // one element, as the updater reads its switches
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn. The closing null marks the end of the list for posix_spawn.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The updater's choices come from the user's standard input, which it inherits.
    pid_t pid = 0;
    // Returns the error number itself instead of setting errno, hence the test against 0.
    const int spawned = posix_spawn(&pid, farrow.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        std::fprintf(stderr, "tessaly: cannot start the updater (%d)\n", spawned);
        return 1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal that interrupts the wait only repeats it; any other error gives up, as status
        // would hold no result.
        if (errno != EINTR)
            return 1;
    }
    // Only adds an explanation; the status 3 is still returned below.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kUpdateListMissing) {
        std::fprintf(stderr,
                     "tessaly: the update list could not be fetched (the updater's log says "
                     "why: Farrow_NSLog.txt in the reader's logs folder)\n");
    }
    // A child ended by a signal gives 128 plus its number, as shells report it: SIGTERM (15)
    // becomes 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace Tessaly
