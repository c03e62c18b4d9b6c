// Corvina as its tests run it: a reader bundle made by the test with Corvina.app in its
// resources, the program started in a data folder of its own with a time scale, its log, and
// the notifications it posts on the session bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MainLoop.h"
#include "NotificationCenter.h"

namespace corvinatest {

struct ReaderLayout {
    std::string root;      // the test's folder
    std::string dataHome;  // XDG_DATA_HOME of the programs it starts
    std::string reader;    // <root>/<where>/Tessaly.app (a helper program inside)
    std::string readerId;
    std::string corvina;  // <reader>/Contents/Resources/Corvina.app
    std::string corvinaId;
    std::string readerFolder;  // <dataHome>/Tavrin & Mossel/<Tessaly|QZTessaly>
    std::string logPath;       // <readerFolder>/indices/QzIndexer_NSLog.txt
};

// Lays out the bundles; `readerIdSuffix` ends the reader's identifier ("Mac-eVantor" selects
// the folder "Tessaly"); `below` is a path below the root the reader goes into (".Trash/x").
// The indices folder is made unless `makeLogFolder` is false. With `readerResources`, Corvina's
// identifier has the indexer's form, so that it takes the reader's resources (configuration).
ReaderLayout MakeReader(const std::string& program,
                        const std::string& readerIdSuffix = "Mac-eVantor",
                        const std::string& below = "", bool makeLogFolder = true,
                        bool readerResources = false);

// A started program; killed (SIGKILL) and reaped when the object goes.
class Process {
  public:
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& environment,
            const std::string& outputFile = "");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    pid_t pid() const { return m_pid; }
    void signal(int number);
    // The exit code; -1 on time-out, 128 + n for a signal.
    int wait(double seconds);
    bool running();

  private:
    pid_t m_pid = -1;
    int m_status = -1;
    bool m_reaped = false;
};

// Gives the reader of a layout made with `readerResources` its configuration file.
void WriteReaderConfig(const ReaderLayout& layout);
// Sideloads the books into the indexer's copy of the layout's store, where they lie, and closes
// the store: the books' EANs, in order.
std::vector<std::string> SideloadForIndexing(const ReaderLayout& layout,
                                             const std::vector<std::string>& books);

// The reader's program, running as Corvina's parent application.
std::unique_ptr<Process> StartParent(const ReaderLayout& layout);

// The environment for Corvina in the layout, with its time scale and script.
std::map<std::string, std::string> CorvinaEnvironment(
    const ReaderLayout& layout, double timeScale,
    const std::map<std::string, std::string>& extra = {});
std::string CorvinaProgramIn(const ReaderLayout& layout);

// Lines of a file.
std::vector<std::string> Lines(const std::string& path);
int CountLinesEnding(const std::string& path, const std::string& ending);

// Records the bus notifications of one name on a loop the test runs.
class NotificationLog {
  public:
    struct Entry {
        std::chrono::steady_clock::time_point when;
        QZPlatform::Notification notification;
    };
    explicit NotificationLog(const std::string& name);
    ~NotificationLog();
    // Runs the loop until the condition holds or `seconds` pass.
    bool runUntil(const std::function<bool()>& condition, double seconds);
    std::vector<Entry> from(long pid);
    size_t countFrom(long pid);

  private:
    QZPlatform::MainLoop m_loop;
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    std::uint64_t m_observer = 0;
};

}  // namespace corvinatest
