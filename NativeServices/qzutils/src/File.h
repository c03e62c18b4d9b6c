// A file object over a C stream, and path operations.
#pragma once

#include <cstdarg>
#include <cstdio>

namespace QZUtil {

class File {
  public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isOpen() const { return m_stream != nullptr; }
    // readOnly: for reading only. Otherwise for reading and writing from the start, created when
    // missing and never truncated. append moves to the end. True when a stream is now held (an
    // open object stays as it is).
    bool open(const char* path, bool readOnly, bool append);
    // False when nothing was open or the close failed (the stream is then still held).
    bool close();
    unsigned long read(void* buffer, unsigned long n);
    // True only when the whole block was written.
    bool write(const void* buffer, unsigned long size);
    bool printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    // Size in bytes, buffered writes included; 0 when not open or unreadable.
    unsigned long getSize();
    bool seek(unsigned long offset);
    bool flush();

    static bool exists(const char* path);
    // Renames (replacing an existing target); across file systems copies, syncs and unlinks.
    static bool moveFile(const char* from, const char* to);
    static bool deleteFile(const char* path);
    // Sets the times of an existing path to now; never creates.
    static bool touch(const char* path);
    // True only when every byte reached the target and both files closed cleanly. With
    // failIfExists the target is created exclusively (an existing file or link at its path, even
    // one that appears during the call, fails the copy) and removed again when the copy fails.
    static bool copyFile(const char* from, const char* to, bool failIfExists);
    static bool getCreationTime(const char* path, long& time);

  private:
    FILE* m_stream = nullptr;
};

}  // namespace QZUtil
