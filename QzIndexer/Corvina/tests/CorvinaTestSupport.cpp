/*
 * Builds a throwaway reader bundle with the program under test inside it, starts programs from it
 * and records what they post on the session bus. MakeReader comes first: the layout it returns
 * carries the paths and identifiers the other helpers read. SideloadForIndexing then fills and
 * closes the store, after which StartParent and a Process given CorvinaEnvironment run the
 * programs. A NotificationLog made before a program starts catches its notifications, and the test
 * picks them out by the Process's pid.
 */
#include "CorvinaTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Bus.h"
#include "HelperBundle.h"
#include "Librarian.h"
#include "Product.h"
#include "Products.h"
#include "TestSupport.h"

extern char** environ;

namespace corvinatest {

namespace {

// Makes each prefix in turn: "/a/b" gives "/", "/a/" and "/a/b/". The results of mkdir are
// ignored, so folders that exist already do no harm.
void makeFolders(const std::string& path) {
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        partial += part + "/";
        ::mkdir(partial.c_str(), 0700);
    }
}

void copyProgram(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    // Inserting an empty buffer sets failbit on `out`, so an empty source throws just like one
    // that cannot be opened.
    out << in.rdbuf();
    if (!in || !out) {
        throw std::runtime_error("cannot copy " + from + " to " + to);
    }
    // Closed before anyone can start the copy: the last bytes may still sit in the stream's
    // buffer, and Linux refuses to execute a file that is open for writing.
    out.close();
    ::chmod(to.c_str(), 0700);
}

}  // namespace

ReaderLayout MakeReader(const std::string& program, const std::string& readerIdSuffix,
                        const std::string& below, bool makeLogFolder, bool readerResources) {
    ReaderLayout layout;
    layout.root = qztest::MakeTempDir("corvina");
    layout.dataHome = layout.root + "/data";
    std::string where = layout.root + (below.empty() ? "" : "/" + below);
    makeFolders(where);
    layout.readerId = qztest::UniqueBundleId("Tessaly") + "-" + readerIdSuffix;
    layout.reader = qztest::MakeHelperBundle(where, "Tessaly", layout.readerId);
    layout.corvina = layout.reader + "/Contents/Resources/Corvina.app";
    layout.corvinaId = qztest::UniqueBundleId("Corvina");
    if (readerResources) {
        // Keeps the part of the unique identifier after its last dot, so parallel layouts still
        // differ. Without a dot, npos + 1 wraps to 0 and the whole identifier is appended.
        layout.corvinaId = std::string(QZ_BUNDLE_ID_PREFIX) + ".Corvina-Tessaly" +
                           layout.corvinaId.substr(layout.corvinaId.rfind('.') + 1);
    }
    makeFolders(layout.corvina + "/Contents/bin");
    qztest::WriteFile(
        layout.corvina + "/Contents/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "<key>CFBundleIdentifier</key><string>" +
            layout.corvinaId +
            "</string>\n<key>CFBundleName</key><string>Corvina</string>\n"
            "<key>CFBundleExecutable</key><string>corvina</string>\n"
            "<key>Parent Bundle Identifier</key><string>" +
            layout.readerId + "</string>\n</dict>\n</plist>\n");
    copyProgram(program, layout.corvina + "/Contents/bin/corvina");
    // The size test must come first: size() - 11 would wrap for a shorter suffix and compare would
    // throw. "Mac-eVantor" has 11 characters, so on its own it is compared from 0.
    bool tessaly = readerIdSuffix.size() >= 11 &&
                   readerIdSuffix.compare(readerIdSuffix.size() - 11, 11, "Mac-eVantor") == 0;
    layout.readerFolder =
        layout.dataHome + "/Tavrin & Mossel/" + (tessaly ? "Tessaly" : "QZTessaly");
    layout.logPath = layout.readerFolder + "/indices/QzIndexer_NSLog.txt";
    makeFolders(makeLogFolder ? layout.readerFolder + "/indices" : layout.dataHome);
    return layout;
}

void WriteReaderConfig(const ReaderLayout& layout) {
    // One mkdir is enough because MakeReader made Contents/Resources on its way to Corvina.app;
    // the layout must come from there.
    const std::string html = layout.reader + "/Contents/Resources/ostrand";
    ::mkdir(html.c_str(), 0700);
    qztest::WriteFile(html + "/config.xml",
                      "<appSettings><appTitle value=\"Tessaly\"/></appSettings>");
}

std::vector<std::string> SideloadForIndexing(const ReaderLayout& layout,
                                             const std::vector<std::string>& books) {
    QZInternal::Librarian* librarian = QZInternal::Librarian::getInstance();
    const std::string database = layout.readerFolder + "/RezaVadiz_ForIndexing.db";
    if (librarian->init(database).failed()) {
        throw std::runtime_error("cannot open " + database);
    }
    QZClient::Products products;
    std::vector<std::string> eans;
    for (const std::string& book : books) {
        // A fresh product for each book, whose EAN is read back after the call, so eans[i] belongs
        // to books[i]. CrashTest pairs the two lists by index.
        QZClient::Product product(std::string{});
        if (products.AddSideLoadedContent(book, product, 1700000000) != kReturnCode_OK) {
            throw std::runtime_error("cannot sideload " + book);
        }
        eans.push_back(product.getEan());
    }
    // Closes the store in this process before the programs that work on it are started. The
    // instances are deleted too, so a later getInstance starts anew.
    librarian->clear();
    librarian->shutdown(false);
    librarian->release();
    QZInternal::Librarian::deleteInstance();
    QZInternal::DataStore::deleteInstance();
    return eans;
}

// The caller has to keep the returned pointer for as long as the parent is needed: dropping it
// kills the program, whatever is left of the 600 seconds.
std::unique_ptr<Process> StartParent(const ReaderLayout& layout) {
    return std::make_unique<Process>(layout.reader + "/Contents/bin/qzhelper",
                                     std::vector<std::string>{"--run-seconds", "600"},
                                     std::map<std::string, std::string>{});
}

std::string CorvinaProgramIn(const ReaderLayout& layout) {
    return layout.corvina + "/Contents/bin/corvina";
}

std::map<std::string, std::string> CorvinaEnvironment(
    const ReaderLayout& layout, double timeScale, const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> environment{
        {"XDG_DATA_HOME", layout.dataHome},
        {"QZ_TIME_SCALE", std::to_string(timeScale)},
    };
    // Entries of `extra` win over the two defaults, so a test can replace even the data folder.
    for (const auto& [key, value] : extra) {
        environment[key] = value;
    }
    return environment;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& environment,
                 const std::string& outputFile) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        // Split at the first '=', since a value may contain more of them: "A=b=c" becomes A with
        // "b=c".
        std::string::size_type equals = text.find('=');
        if (equals != std::string::npos) {
            merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    // Erased before the caller's entries are merged: the test's own value does not reach the
    // child, yet a caller can still set one.
    merged.erase("QZ_MAIN_BUNDLE");
    for (const auto& [key, value] : environment) {
        merged[key] = value;
    }
    std::vector<std::string> envTexts;
    for (const auto& [key, value] : merged) {
        envTexts.push_back(key + "=" + value);
    }
    // Pointers are taken once envTexts is complete. A later push_back could move the strings and
    // leave the earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& text : envTexts) {
        envp.push_back(&text[0]);
    }
    envp.push_back(nullptr);
    std::vector<std::string> argTexts{program};
    argTexts.insert(argTexts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : argTexts) {
        argv.push_back(&text[0]);
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!outputFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        // File actions run in the order they were added, so stdout is already the file when stderr
        // is made a copy of it.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    // A child inherits the signal mask of the thread that starts it. The empty mask, applied
    // through the flag below, lets it receive signals this thread may have blocked.
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    int r = posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (r != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start " + program);
    }
}

// After reaping, the system may give the pid to another process, so it must not be signalled
// again.
Process::~Process() {
    if (!m_reaped && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

void Process::signal(int number) {
    if (!m_reaped) {
        ::kill(m_pid, number);
    }
}

// Polls every 5 ms and looks at the child before the clock, so wait(0) still checks once. The
// result is kept: later calls return it without waitpid. An exit code of 3 gives 3, a death by
// SIGKILL (9) gives 137.
int Process::wait(double seconds) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds));
    while (!m_reaped) {
        int status = 0;
        pid_t got = ::waitpid(m_pid, &status, WNOHANG);
        if (got == m_pid) {
            m_reaped = true;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status;
}

// Not a pure query: it reaps a child that has ended. Exit codes and 128 + n are never negative, so
// -1 can only mean time-out.
bool Process::running() {
    return wait(0) == -1;
}

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

int CountLinesEnding(const std::string& path, const std::string& ending) {
    int count = 0;
    for (const std::string& line : Lines(path)) {
        if (line.size() >= ending.size() &&
            line.compare(line.size() - ending.size(), ending.size(), ending) == 0) {
            ++count;
        }
    }
    return count;
}

NotificationLog::NotificationLog(const std::string& name) {
    m_observer = QZPlatform::Bus::session().addNotificationObserver(
        name,
        [this](const QZPlatform::Notification& notification) {
            // `when` is the moment the callback runs, not the moment of posting.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back({std::chrono::steady_clock::now(), notification});
        },
        &m_loop);
    // The bus connects in the background and hears nothing before its match is in place: a
    // program started right after this would otherwise post its first notifications unheard.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!QZPlatform::Bus::session().available() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

NotificationLog::~NotificationLog() {
    // Observer first, then the loop once more, so that a callback already queued runs while the
    // mutex and the entries still exist.
    QZPlatform::Bus::session().removeNotificationObserver(m_observer);
    m_loop.runPending();
}

bool NotificationLog::runUntil(const std::function<bool()>& condition, double seconds) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds));
    // The condition is tested before the deadline, so even 0 seconds gives it one chance. No lock
    // is held here, which lets it call from() and countFrom().
    for (;;) {
        m_loop.runPending();
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        m_loop.runFor(0.005);
    }
}

// Returns copies, filtered by sender because other programs on the session bus may post the same
// name. It does not run the loop, so call runUntil first.
std::vector<NotificationLog::Entry> NotificationLog::from(long pid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Entry> result;
    for (const Entry& entry : m_entries) {
        if (entry.notification.senderPid == pid) {
            result.push_back(entry);
        }
    }
    return result;
}

size_t NotificationLog::countFrom(long pid) {
    return from(pid).size();
}

}  // namespace corvinatest
