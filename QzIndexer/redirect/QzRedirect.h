// Standard-stream redirection of the system's programs: each sends its standard error and
// standard output into a log file of its own below the maker folder, emptied at every start,
// before anything else happens. Every line the program writes with AppLog (or to either stream)
// then lands in that file, where the reader's log gathering finds it.
//
// The three programs differ only in the file and, for the updater, in a result:
//   indexer  <reader folder>/indices/QzIndexer_NSLog.txt
//   updater  <reader folder>/logs/Farrow_NSLog.txt
//   router   Helper Apps/Quillon_NSLog.txt
// all below "<application-support folder>/Tavrin & Mossel". The reader folder is "Tessaly" when
// the enclosing reader's bundle identifier ends with "Mac-eVantor", else "QZTessaly"; the
// enclosing reader is the bundle three path levels above the program's own bundle.
#pragma once

#include <string>

namespace QzRedirect {

enum class Program { Indexer, Updater, Router };

// $XDG_DATA_HOME when set and absolute, else $HOME/.local/share (HOME from the environment, else
// the password database).
std::string ApplicationSupportFolder();
// "<application-support folder>/Tavrin & Mossel".
std::string MakerFolder();
// "Tessaly" or "QZTessaly" by the identifier's ending.
std::string ReaderFolderName(const std::string& readerBundleIdentifier);
// The bundle three levels above `ownBundlePath` ("" when the path is too short).
std::string EnclosingBundlePath(const std::string& ownBundlePath);
// The enclosing reader's "CFBundleIdentifier", or "" when it has none or is no bundle.
std::string EnclosingReaderIdentifier(const std::string& ownBundlePath);
// The log file of the program; the router's does not depend on `ownBundlePath`.
std::string LogPath(Program program, const std::string& ownBundlePath);
// The running program's own bundle path (the main bundle), or "".
std::string OwnBundlePath();

// The log file as the program keeps it open.
class LogFileHandle {
  public:
    explicit LogFileHandle(int fd) : m_fd(fd) {}
    LogFileHandle(const LogFileHandle&) = delete;
    LogFileHandle& operator=(const LogFileHandle&) = delete;

    int fileDescriptor() const { return m_fd; }
    // Writes what the file holds to the disk.
    void synchronizeFile();
    // Closes the handle's own descriptor; the redirected streams stay open.
    void closeFile();

  private:
    int m_fd;
};

// Writes the handle to disk and closes it; a null handle does nothing.
void SynchronizeAndClose(LogFileHandle* handle);

// The routine itself: empties the file at `path` (atomically; errors ignored, folders are not
// made), opens it and duplicates it onto standard error, then standard output. Logs "Opening
// log at %s failed" (on the inherited standard error) or "Couldn't redirect stderr" and answers
// null on failure; otherwise logs "logging", the file's first line, and answers the handle,
// which lives as long as the process unless closed.
LogFileHandle* RedirectStandardStreams(const std::string& path);

// One line on standard error, as the programs' own log lines are written: local time with
// milliseconds, program name, [pid:thread id], the message and a newline. Control characters
// inside the message (line breaks of a URL from outside, say) are written as \xNN.
void AppLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace QzRedirect

// The three programs' forms of `redirectErrOut`; `main` calls its own first with its
// arguments, which take no part in the behaviour.
namespace QzIndexer {
void redirectErrOut(int argc, char* argv[]);
}
namespace Farrow {
// The open log file, or null when it could not be opened or a redirection failed; `main` has it
// written to disk and closed after the application's run (SynchronizeAndClose).
QzRedirect::LogFileHandle* redirectErrOut(int argc, char* argv[]);
}  // namespace Farrow
namespace Quillon {
void redirectErrOut(int argc, char* argv[]);
}
