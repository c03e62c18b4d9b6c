/*
 * Appends time-stamped lines to a text file while the client's logger is not running, and hands
 * messages to that logger once it is. VeskU_LogMessage formats the text and picks the target by
 * g_bClientApiInitialized; the file log is created by the first message that needs it. Init,
 * Message and Close take the lock, while the chained writers and open take none and rely on their
 * caller holding it. Message checks that the path still names the open file, reopens it if not,
 * then writes head, text and line end. Close runs at exit and makes later messages drop until
 * another Init.
 */
#include "VeskU_Log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <vector>

#include "Logger.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"

std::atomic<bool> g_bClientApiInitialized{false};

namespace {

FILE* openForAppending(const std::string& path) {
    // O_APPEND puts each write at the current end, so processes sharing the file do not overwrite
    // each other. Reading is needed too, because keepTail reads through this descriptor.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    FILE* file = ::fdopen(fd, "a+");
    if (!file) {
        ::close(fd);
    }
    return file;
}

// The last keep bytes of the file become the whole file, through a renamed copy so that a
// failure leaves the file as it was. False when the file could not be replaced.
bool keepTail(int fd, const std::string& path, off_t size, off_t keep) {
    std::vector<char> tail(static_cast<size_t>(keep));
    // With size 1000 and keep 400 this reads from offset 600. The cut goes by bytes, so the first
    // line kept may be a partial one.
    ssize_t got = ::pread(fd, tail.data(), tail.size(), size - keep);
    if (got <= 0) {
        return false;
    }
    // The copy lies beside the log so that the rename stays within one file system and replaces
    // the file in one step.
    std::string temporary = path + ".XXXXXX";
    int out = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) {
        return false;
    }
    bool ok = ::write(out, tail.data(), static_cast<size_t>(got)) == got;
    // close stands before ok in the condition so that the descriptor is closed even after a failed
    // write.
    ok = ::close(out) == 0 && ok;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

template <class Hasher>
VeskU_Log<Hasher>::~VeskU_Log() {
    Close();
}

template <class Hasher>
template <typename C>
void VeskU_Log<Hasher>::Init(const std::basic_string<C>& path, unsigned long maxSize) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_processId = static_cast<uint32_t>(::getpid());
    m_path = path;
    m_closed = false;
    // A repeated Init closes the earlier file without an end line.
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_maxSize = maxSize;
    if (!m_path.empty()) {
        open();
    }
}

template <class Hasher>
void VeskU_Log<Hasher>::write(const char* text, size_t length) {
    if (m_file && length > 0) {
        std::fwrite(text, 1, length, m_file);
    }
}

template <class Hasher>
VeskU_Log<Hasher>& VeskU_Log<Hasher>::t(bool withoutIds) {
    if (!m_file) {
        return *this;
    }
    time_t now = ::time(nullptr);
    char stamp[64];
    if (!::ctime_r(&now, stamp)) {
        std::snprintf(stamp, sizeof stamp, "%lld\n", static_cast<long long>(now));
    }
    std::string head = stamp;
    // Both ways of making the stamp end in a line feed, which becomes the separator here so that
    // the head stays on the message's line.
    if (!head.empty() && head.back() == '\n') {
        head.back() = '|';
    }
    write(head.data(), head.size());
    if (!withoutIds) {
        n(m_processId, true).s("|");
        n(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pthread_self())), true).s("| ");
    }
    return *this;
}

template <class Hasher>
VeskU_Log<Hasher>& VeskU_Log<Hasher>::n(unsigned long value, bool hex) {
    char text[32];
    int length = std::snprintf(text, sizeof text, hex ? "0x%08lX" : "%lu", value);
    write(text, static_cast<size_t>(length));
    return *this;
}

template <class Hasher>
VeskU_Log<Hasher>& VeskU_Log<Hasher>::s(const std::string& text) {
    // Separators and the start and end lines pass through the hasher as well, not just message
    // text.
    const std::string& hashed = Hasher::Hash(text);
    write(hashed.data(), hashed.size());
    return *this;
}

template <class Hasher>
VeskU_Log<Hasher>& VeskU_Log<Hasher>::eol() {
    if (m_file) {
        std::fputc('\n', m_file);
        std::fflush(m_file);
    }
    return *this;
}

template <class Hasher>
void VeskU_Log<Hasher>::open() {
    VeskP_CreateDirectory(VeskP_PathOnlyFromFullPath(m_path));
    m_file = openForAppending(m_path);
    struct stat status;
    if (m_file && m_maxSize != 0 && ::fstat(::fileno(m_file), &status) == 0 &&
        static_cast<unsigned long>(status.st_size) >= m_maxSize) {
        // With the limit 524288, a file of 600000 bytes keeps its last 262144. The size is checked
        // only on opening, so a file can grow past the limit in between.
        off_t keep = static_cast<off_t>(m_maxSize / 2);
        if (keepTail(::fileno(m_file), m_path, status.st_size, keep)) {
            std::fclose(m_file);
            // After the rename the old stream still refers to the replaced file, so the path is
            // opened anew.
            m_file = openForAppending(m_path);
        }
    }
    if (m_file) {
        t(false).s("===== Start").eol();
    }
}

// Compares device and inode. If either lookup fails for a reason other than a missing path, the
// open file is kept. m_file must not be null, which Message tests first.
template <class Hasher>
bool VeskU_Log<Hasher>::namesOpenFile() const {
    struct stat named, open;
    if (::stat(m_path.c_str(), &named) != 0) {
        return errno != ENOENT;
    }
    return ::fstat(::fileno(m_file), &open) != 0 ||
           (named.st_dev == open.st_dev && named.st_ino == open.st_ino);
}

template <class Hasher>
void VeskU_Log<Hasher>::Message(const std::string& text) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_closed || m_path.empty()) {
        return;
    }
    if (!m_file || !namesOpenFile()) {
        if (m_file) {
            std::fclose(m_file);
            m_file = nullptr;
        }
        // When this fails the message is lost, but the next one tries again.
        open();
    }
    t(false).s(text).eol();
}

template <class Hasher>
void VeskU_Log<Hasher>::Close() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_file) {
        t(true).s("===== End").eol();
        std::fclose(m_file);
        m_file = nullptr;
    }
    // Without this mark the next Message would simply reopen the file.
    m_closed = true;
}

// The member definitions live in this source file, so other units can link only what is
// instantiated here. Init is a template of its own and needs its own line.
template class VeskU_Log<VeskU_IdentityHasher>;
template void VeskU_Log<VeskU_IdentityHasher>::Init<char>(const std::string&, unsigned long);

namespace {

VeskU_Log<VeskU_IdentityHasher>* g_nonClientApiLog = nullptr;

void closeNonClientApiLog() {
    g_nonClientApiLog->Close();
}

// Opened on the first line: a process that logs nothing makes no file. Never destroyed, so a
// thread that logs during the exit finds a closed log, not a destroyed one.
VeskU_Log<VeskU_IdentityHasher>& nonClientApiLog() {
    // The static's initializer runs once even when several threads log their first line together.
    static VeskU_Log<VeskU_IdentityHasher>* s_log = [] {
        g_nonClientApiLog = new VeskU_Log<VeskU_IdentityHasher>();
        g_nonClientApiLog->Init(VeskU_NonClientApiLogPath(), kVeskU_NonClientApiLogLimit);
        std::atexit(closeNonClientApiLog);
        return g_nonClientApiLog;
    }();
    return *s_log;
}

}  // namespace

std::string VeskU_NonClientApiLogPath() {
    std::string folder =
        VeskP_PathAppendComponent(VeskP_GetBaseAppDataPath(), g_strCompanyName, false);
    folder = VeskP_PathAppendComponent(folder, kVeskU_DefaultApplicationDataFolderName, false);
    folder = VeskP_PathAppendComponent(folder, "tmp", false);
    return VeskP_PathAppendComponent(folder, "NonClientApiLog.txt", true);
}

void VeskU_LogMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = QZUtil::format_arg_list(format, args);
    va_end(args);
    if (g_bClientApiInitialized.load()) {
        // The text goes in as an argument to "%s", so percent signs in it are not read as format
        // directives a second time.
        QZUtil::Logger::log("GLUE", QZUtil::kLogLevel_Succ, __FILE__, __LINE__, "VeskU_LogMessage",
                            "%s", text.c_str());
    } else {
        nonClientApiLog().Message(text);
    }
}
