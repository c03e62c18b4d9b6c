// A small program the tests put into bundles they make: it reports its bundle and arguments,
// serves commands on the bus under its bundle identifier, posts notifications, takes locks and
// reacts to SIGTERM, each as its options ask.
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Applications.h"
#include "Bundle.h"
#include "Bus.h"
#include "MainLoop.h"

using namespace QZPlatform;

namespace {

// Stays null unless --term-file is given. Besides naming the file, a non-null value makes main
// install onTerm and keeps the main loop running.
const char* g_termFile = nullptr;

// Runs in signal context, so it keeps to open, write, close and _exit, which are
// async-signal-safe; streams, std::string or logging could deadlock or corrupt the heap here.
void onTerm(int) {
    if (g_termFile) {
        int fd = ::open(g_termFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ssize_t n = ::write(fd, "TERM", 4);
            (void)n;
            ::close(fd);
        }
    }
    // Ends the process without atexit handlers or static destructors, which must not run from a
    // signal handler.
    _exit(0);
}

// Writes to "<path>.part" and renames it, so a test waiting for the file to exist finds its full
// text. The inner scope closes the stream first; renaming earlier could expose unflushed text.
void writeFile(const std::string& path, const std::string& text) {
    std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::rename(temporary.c_str(), path.c_str());  // readers never see half a file
}

// An empty path means that no log was asked for. The file is opened and closed for each line, so a
// line can be read as soon as the call returns.
void appendLine(const std::string& path, const std::string& line) {
    if (path.empty()) {
        return;
    }
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    ::setlocale(LC_CTYPE, "C.UTF-8");
    std::vector<std::string> args(argv + 1, argv + argc);
    // As a link opener: every argument into the file the environment names.
    if (const char* record = ::getenv("QZ_HELPER_ARGV_FILE")) {
        // A NUL follows each argument, so spaces, newlines and empty arguments survive: "a" and ""
        // become the three bytes a, NUL, NUL.
        std::string text;
        for (const std::string& a : args) {
            text += a;
            text.push_back('\0');
        }
        writeFile(record, text);
        return 0;
    }
    // Started without arguments (as a launcher starts an application): the bundle's own.
    if (args.empty()) {
        // Without a main bundle, or with a missing or non-array QzTestArguments, nothing is added
        // and the program runs with no options.
        if (const Bundle* own = Bundle::main()) {
            for (const PlistValue& a : own->info()["QzTestArguments"].asArray()) {
                args.push_back(a.asString());
            }
        }
    }
    std::string argvFile, infoFile, logFile, readyFile, lockFile, resultFile, noBusFile;
    std::string observedName, observedFile;
    bool serve = false;
    bool instance = false;
    double runSeconds = -1;
    for (size_t i = 0; i < args.size(); ++i) {
        // Takes the following argument as an option's value and moves the loop past it: for "--log
        // f --serve", next() at i = 0 returns "f" and leaves i at 1, so the loop goes on with
        // "--serve". A missing value reads as empty.
        auto next = [&]() { return i + 1 < args.size() ? args[++i] : std::string(); };
        const std::string& a = args[i];
        if (a == "--argv") {
            argvFile = next();
        } else if (a == "--info") {
            infoFile = next();
        } else if (a == "--log") {
            logFile = next();
        } else if (a == "--ready") {
            readyFile = next();
        } else if (a == "--term-file") {
            // Static, because the signal handler keeps using the characters through g_termFile for
            // as long as the process lives.
            static std::string term;
            term = next();
            g_termFile = term.c_str();
        } else if (a == "--ignore-term") {
            ::signal(SIGTERM, SIG_IGN);
        } else if (a == "--serve") {
            serve = true;
        } else if (a == "--lock") {
            lockFile = next();
        } else if (a == "--instance") {
            // One instance of a lock file: held, and served (--serve) under its instance name.
            lockFile = next();
            instance = true;
        } else if (a == "--result") {
            resultFile = next();
        } else if (a == "--no-bus") {
            noBusFile = next();
        } else if (a == "--observe") {
            observedName = next();
            observedFile = next();
        } else if (a == "--run-seconds") {
            // A negative runSeconds stands for "not given". A missing or unreadable number becomes
            // 0 through atof, which counts as given.
            runSeconds = atof(next().c_str());
        }
    }
    // Installed after all options are read, so --term-file wins over --ignore-term in whichever
    // order they came.
    if (g_termFile) {
        struct sigaction action = {};
        action.sa_handler = onTerm;
        ::sigaction(SIGTERM, &action, nullptr);
    }
    if (!argvFile.empty()) {
        // Records the arguments in effect, which are the bundle's QzTestArguments when the command
        // line had none.
        std::string text;
        for (const std::string& a : args) {
            text += a;
            text.push_back('\0');
        }
        writeFile(argvFile, text);
    }
    const Bundle* bundle = Bundle::main();
    if (!infoFile.empty()) {
        writeFile(infoFile, "bundle=" + (bundle ? bundle->path() : std::string()) +
                                "\nid=" + (bundle ? bundle->identifier() : std::string()) + "\n");
    }
    // Declared at function scope so that the lock object lives through the main loop until main
    // returns.
    SingleInstanceLock lock;
    if (!lockFile.empty()) {
        ReturnCode rc = lock.acquire(lockFile);
        // Written before the early return, so a refused start can be told from a held one by the
        // file as well as by exit status 3.
        if (!resultFile.empty()) {
            writeFile(resultFile,
                      rc.failed() ? "refused " + std::to_string(rc.GetBaseCode()) : "held");
        }
        if (rc.failed()) {
            return 3;
        }
    }
    if (!noBusFile.empty()) {
        // The measured time covers the three posts and the command, but not the listing of
        // applications below. A steady clock keeps changes of the system time out of the result.
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            Bus::session().postNotification("QZ_TEST_DROPPED", {{"i", std::to_string(i)}});
        }
        UserInfo reply;
        ReturnCode rc = Bus::session().sendCommand("org.example.Nobody", "ping", {}, &reply, 60000);
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        size_t listed = RunningApplications(bundle ? bundle->identifier() : "").size();
        writeFile(noBusFile, "listed=" + std::to_string(listed) +
                                 "\nelapsed_ms=" + std::to_string(elapsed.count()) +
                                 "\nrc=" + std::to_string(rc.GetBaseCode()) + "\n");
        return 0;
    }
    if (serve) {
        std::string identifier = bundle ? bundle->identifier() : std::string();
        if (instance) {
            identifier = InstanceBusName(identifier, lockFile);
        }
        // The handler refers to main's local variables, so it must not be called after main
        // returns. Its answer echoes the parameters, with "pid" replacing any value sent under
        // that key.
        ReturnCode rc = Bus::session().serveCommands(
            identifier, [&](const std::string& command, const UserInfo& parameters) {
                appendLine(logFile, command);
                UserInfo answer = parameters;
                answer["pid"] = std::to_string(::getpid());
                if (command == "notify") {
                    // Off the main thread, as a worker would.
                    UserInfo sent = parameters;
                    // The thread works on its own copy of the parameters, and the join makes sure
                    // the notification call has returned before "posted" is answered.
                    std::thread([sent] {
                        auto it = sent.find("name");
                        Bus::session().postNotification(it == sent.end() ? "" : it->second, sent);
                    }).join();
                    answer["posted"] = "1";
                } else if (command == "quit") {
                    // Only asks the loop to stop; the handler still returns its answer for this
                    // command.
                    MainLoop::main().stop();
                }
                return answer;
            });
        if (rc.failed()) {
            fprintf(stderr, "qzhelper: %s\n", rc.GetDescriptiveError().c_str());
            return 4;
        }
    }
    if (!observedName.empty()) {
        // The first notification of that name heard is written down; ready means listening.
        Bus::session().addNotificationObserver(observedName, [&](const Notification& n) {
            auto it = n.userInfo.find("i");
            writeFile(observedFile, it == n.userInfo.end() ? "" : it->second);
            MainLoop::main().stop();
        });
    }
    // Comes after the lock, the command service and the observer are set up, so a test that sees
    // this file can use them at once. The process id in it lets the test send signals.
    if (!readyFile.empty()) {
        writeFile(readyFile, std::to_string(::getpid()));
    }
    if (!observedName.empty()) {
        // Ends with status 0 whether or not a notification was heard; only the presence of
        // observedFile tells the two apart.
        MainLoop::main().runFor(runSeconds >= 0 ? runSeconds : 60);
        return 0;
    }
    // A given duration comes first. Otherwise the program stays only if it serves, holds a lock or
    // waits for SIGTERM; with just --argv or --info it exits at once.
    if (runSeconds >= 0) {
        MainLoop::main().runFor(runSeconds);
    } else if (serve || !lockFile.empty() || g_termFile) {
        MainLoop::main().run();
    }
    return 0;
}
