// Shared by the updater's and the URL router's tests: bundles around the reader stand-in,
// running copies of it, zip packages and their signatures, and child processes with a pipe on
// their standard input.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace helperstest {

std::string StandInProgram();
std::string FarrowProgram();
std::string QuillonProgram();

// "<folder>/<name>.app" around a copy of the stand-in: Info.plist with the identifier, the name,
// "CFBundleVersion", "StandIn Record" and the extra XML entries given.
std::string MakeStandInBundle(const std::string& folder, const std::string& name,
                              const std::string& identifier, const std::string& version,
                              const std::string& record, const std::string& extraEntries = "");
// Copies a program into "<bundle>/Contents/bin/<name>" (0700) and writes the Info.plist.
void MakeProgramBundle(const std::string& bundle, const std::string& program,
                       const std::string& infoEntries);
std::string PlistXml(const std::string& entries);
std::string CopyFile(const std::string& from, const std::string& to);

// Lines of the stand-in's record.
std::vector<std::string> RecordLines(const std::string& record);
bool RecordHas(const std::string& record, const std::string& line);

// Checks the condition until it holds or `seconds` have passed, pausing in between (by
// default 20 ms of sleep).
bool WaitFor(const std::function<bool()>& condition, double seconds,
             const std::function<void()>& pause = nullptr);
// Launches the bundle and waits until that copy answers on the bus; -1 when it does not.
pid_t LaunchStandIn(const std::string& bundle, const std::string& record);
// Answers "ping" on the bus as the identifier: the answering copy's pid and version.
bool AnswersOnBus(const std::string& identifier, pid_t* pid = nullptr,
                  std::string* version = nullptr);
// Ends (SIGKILL) every running copy of the application.
void KillAll(const std::string& identifier);

struct ZipEntry {
    std::string name;
    std::string data;
    unsigned mode = 0100644;  // Unix type and permission bits; 0: none recorded
};
// Every file and folder below `folder`, named from `prefix` on, with their modes.
std::vector<ZipEntry> EntriesOfTree(const std::string& folder, const std::string& prefix);
// A zip archive of the entries, as bytes.
std::string MakeZip(const std::vector<ZipEntry>& entries);

// A fresh Ed25519 key pair for one test.
class SigningKey {
  public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    std::string publicPem() const;
    std::string sign(const std::string& message) const;

  private:
    void* m_key;
};

// A program started with a pipe on its standard input; killed when the object goes.
class Child {
  public:
    Child(const std::string& program, const std::vector<std::string>& args);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return m_pid; }
    void writeLine(const std::string& line);
    void closeInput();
    // The exit status; -1 on time-out or a signal.
    int wait(double seconds);

  private:
    pid_t m_pid = -1;
    int m_input = -1;
    bool m_reaped = false;
};

}  // namespace helperstest
