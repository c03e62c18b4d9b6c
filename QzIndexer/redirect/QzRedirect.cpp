#include "QzRedirect.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Bundle.h"
#include "StringUtils.h"

namespace QzRedirect {

namespace {

const char kMakerFolder[] = "Tavrin & Mossel";
const char kReaderSuffix[] = "Mac-eVantor";

// The handle the routine opened: one reference, kept for the life of the process.
LogFileHandle* g_keptHandle = nullptr;

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

void writeAll(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

// Replaces the file with an empty one through a temporary name beside it, so a reader of the
// old log never sees it cut in the middle of a line.
void writeEmptyFileAtomically(const std::string& path) {
    std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        return;
    }
    ::close(fd);
    if (::rename(name.data(), path.c_str()) != 0) {
        ::unlink(name.data());
    }
}

}  // namespace

std::string ApplicationSupportFolder() {
    const char* data = ::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') {
        return data;
    }
    const char* home = ::getenv("HOME");
    std::string base = home && *home ? home : "";
    if (base.empty()) {
        if (const struct passwd* entry = ::getpwuid(::geteuid())) {
            base = entry->pw_dir ? entry->pw_dir : "";
        }
    }
    return base + "/.local/share";
}

std::string MakerFolder() {
    return ApplicationSupportFolder() + "/" + kMakerFolder;
}

std::string ReaderFolderName(const std::string& readerBundleIdentifier) {
    return endsWith(readerBundleIdentifier, kReaderSuffix) ? "Tessaly" : "QZTessaly";
}

std::string EnclosingBundlePath(const std::string& ownBundlePath) {
    std::string path = ownBundlePath;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    for (int i = 0; i < 3 && !path.empty() && path != "/"; ++i) {
        path = parentOf(path);
    }
    return path == "/" ? std::string() : path;
}

std::string EnclosingReaderIdentifier(const std::string& ownBundlePath) {
    std::string reader = EnclosingBundlePath(ownBundlePath);
    QZPlatform::Bundle bundle;
    if (reader.empty() || QZPlatform::Bundle::open(reader, bundle).failed()) {
        return std::string();
    }
    return bundle.identifier();
}

std::string LogPath(Program program, const std::string& ownBundlePath) {
    std::string maker = MakerFolder();
    if (program == Program::Router) {
        return maker + "/Helper Apps/Quillon_NSLog.txt";
    }
    std::string reader = maker + "/" + ReaderFolderName(EnclosingReaderIdentifier(ownBundlePath));
    return program == Program::Indexer ? reader + "/indices/QzIndexer_NSLog.txt"
                                       : reader + "/logs/Farrow_NSLog.txt";
}

std::string OwnBundlePath() {
    const QZPlatform::Bundle* own = QZPlatform::Bundle::main();
    return own ? own->path() : std::string();
}

void LogFileHandle::synchronizeFile() {
    if (m_fd >= 0) {
        ::fsync(m_fd);
    }
}

void LogFileHandle::closeFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void SynchronizeAndClose(LogFileHandle* handle) {
    if (handle) {
        handle->synchronizeFile();
        handle->closeFile();
    }
}

LogFileHandle* RedirectStandardStreams(const std::string& path) {
    writeEmptyFileAtomically(path);
    // Appending: children inherit the streams, and their lines must not overwrite ours.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        AppLog("Opening log at %s failed", path.c_str());
        return nullptr;
    }
    // Kept for the whole life of the process (the program may close it at its very end).
    LogFileHandle* handle = new LogFileHandle(fd);
    g_keptHandle = handle;
    if (::dup2(fd, STDERR_FILENO) == -1 || ::dup2(fd, STDOUT_FILENO) == -1) {
        AppLog("Couldn't redirect stderr");
        return nullptr;
    }
    AppLog("logging");
    return handle;
}

void AppLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        vsnprintf(&message[0], message.size() + 1, format, args);
    }
    va_end(args);

    struct timeval now;
    ::gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[48];
    size_t used = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(stamp + used, sizeof stamp - used, ".%03ld", static_cast<long>(now.tv_usec / 1000));

    // The message ends the line; any other line break or control character in it (a URL or a
    // name from outside) is written escaped, so that no text can forge a line of its own.
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    std::string line = std::string(stamp) + " " + program_invocation_short_name + "[" +
                       std::to_string(::getpid()) + ":" +
                       std::to_string(static_cast<long>(::syscall(SYS_gettid))) + "] " +
                       QZUtil::OneLine(message) + "\n";
    // One write, so lines of several threads or processes never interleave.
    writeAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace QzRedirect

namespace QzIndexer {
void redirectErrOut(int, char*[]) {
    QzRedirect::RedirectStandardStreams(
        QzRedirect::LogPath(QzRedirect::Program::Indexer, QzRedirect::OwnBundlePath()));
}
}  // namespace QzIndexer

namespace Farrow {
QzRedirect::LogFileHandle* redirectErrOut(int, char*[]) {
    return QzRedirect::RedirectStandardStreams(
        QzRedirect::LogPath(QzRedirect::Program::Updater, QzRedirect::OwnBundlePath()));
}
}  // namespace Farrow

namespace Quillon {
void redirectErrOut(int, char*[]) {
    QzRedirect::RedirectStandardStreams(QzRedirect::LogPath(QzRedirect::Program::Router, ""));
}
}  // namespace Quillon
