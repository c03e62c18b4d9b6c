#include "File.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace QZUtil {

bool File::open(const char* path, bool readOnly, bool append) {
    if (m_stream) {
        return true;
    }
    if (!path) {
        return false;
    }
    if (readOnly) {
        m_stream = std::fopen(path, "rb");
    } else {
        // Appending: every write at the end, so that processes sharing the file (the indexer and
        // its book workers share a log) add to it rather than write over each other.
        int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0), 0666);
        if (fd >= 0) {
            m_stream = ::fdopen(fd, "r+b");
            if (!m_stream) {
                ::close(fd);
            }
        }
    }
    if (m_stream && append) {
        std::fseek(m_stream, 0, SEEK_END);
    }
    return m_stream != nullptr;
}

bool File::close() {
    if (!m_stream) {
        return false;
    }
    if (std::fclose(m_stream) != 0) {
        // fclose releases the stream even when it reports a failed final write; keeping the
        // pointer would make a second close undefined.
        m_stream = nullptr;
        return false;
    }
    m_stream = nullptr;
    return true;
}

unsigned long File::read(void* buffer, unsigned long n) {
    if (!m_stream || n == 0) {
        return 0;
    }
    return std::fread(buffer, 1, n, m_stream);
}

bool File::write(const void* buffer, unsigned long size) {
    if (!m_stream) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    return std::fwrite(buffer, 1, size, m_stream) == size;
}

bool File::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = vprintf(format, args);
    va_end(args);
    return ok;
}

bool File::vprintf(const char* format, va_list args) {
    if (!m_stream) {
        return false;
    }
    return std::vfprintf(m_stream, format, args) >= 0;
}

unsigned long File::getSize() {
    if (!m_stream) {
        return 0;
    }
    std::fflush(m_stream);
    struct stat status;
    if (::fstat(fileno(m_stream), &status) != 0) {
        return 0;
    }
    return static_cast<unsigned long>(status.st_size);
}

bool File::seek(unsigned long offset) {
    if (!m_stream) {
        return false;
    }
    return fseeko(m_stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool File::flush() {
    if (!m_stream) {
        return false;
    }
    return std::fflush(m_stream) == 0;
}

bool File::exists(const char* path) {
    struct stat status;
    return path && ::stat(path, &status) == 0;
}

namespace {

// Copies what remains of `in` into `out`; false on any read or write error.
bool copyStream(int in, int out) {
    char buffer[64 * 1024];
    bool ok = true;
    for (;;) {
        ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        ssize_t written = 0;
        while (written < got) {
            ssize_t n = ::write(out, buffer + written, static_cast<size_t>(got - written));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                ok = false;
                break;
            }
            written += n;
        }
        if (!ok) {
            break;
        }
    }
    return ok;
}

}  // namespace

bool File::moveFile(const char* from, const char* to) {
    if (!from || !to) {
        return false;
    }
    if (::rename(from, to) == 0) {
        return true;
    }
    if (errno != EXDEV) {
        return false;
    }
    // Another file system: copy beside the target, sync, put it in place, then drop the source.
    struct stat status;
    if (::stat(from, &status) != 0 || !S_ISREG(status.st_mode)) {
        errno = EXDEV;
        return false;
    }
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    std::string part = std::string(to) + ".moving";
    int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, status.st_mode & 0777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = copyStream(in, out);
    ::close(in);
    ok = (::fsync(out) == 0) && ok;
    ok = (::close(out) == 0) && ok;
    if (!ok || ::rename(part.c_str(), to) != 0) {
        ::unlink(part.c_str());
        return false;
    }
    return ::unlink(from) == 0;
}

bool File::deleteFile(const char* path) {
    return path && ::remove(path) == 0;
}

bool File::touch(const char* path) {
    return path && ::utimensat(AT_FDCWD, path, nullptr, 0) == 0;
}

bool File::copyFile(const char* from, const char* to, bool failIfExists) {
    if (!from || !to) {
        return false;
    }
    if (failIfExists && exists(to)) {
        return false;
    }
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    // With failIfExists the target is made here or not at all: a file (or a link) that appears
    // after the check above is never written through.
    int out = ::open(to, O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC), 0666);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = copyStream(in, out);
    ::close(in);
    ok = (::close(out) == 0) && ok;
    if (!ok && failIfExists) {
        ::unlink(to);  // made by this copy: no half file is left
    }
    return ok;
}

bool File::getCreationTime(const char* path, long& time) {
    File file;
    if (!file.open(path, false, false)) {
        return false;
    }
    struct stat status;
    bool ok = ::fstat(fileno(file.m_stream), &status) == 0;
    if (ok) {
        time = static_cast<long>(status.st_ctime);
    }
    file.close();
    return ok;
}

}  // namespace QZUtil
