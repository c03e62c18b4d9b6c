/*
 * Gives the fuzz targets their scratch folder, file reading and writing, seed output and the way
 * to report a broken property. MakeZip builds an archive as a file in the scratch folder and hands
 * back its bytes, which a target passes on to WriteSeedsIfAsked. That call ends the process once
 * the seeds are written, so a target makes it before any setup that only fuzzing needs. WriteFile
 * reports failure to its caller, while the folder, seed and archive helpers go to Fail.
 */
#include "FuzzSupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace qzfuzz {

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

}  // namespace

// FTW_DEPTH visits the contents before their folder, which remove() needs because it deletes only
// empty folders. FTW_PHYS keeps the walk from following links, so a link is removed and its target
// is left alone.
void RemoveTree(const std::string& path) {
    ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

const std::string& ScratchDir() {
    static const std::string dir = [] {
        const char* base = ::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qzfuzz.XXXXXX";
        // mkdtemp writes the final name over the X characters, so it needs the string's own
        // buffer.
        if (!::mkdtemp(&pattern[0]))
            Fail("cannot make a scratch folder");
        std::atexit([] { RemoveTree(ScratchDir()); });
        return pattern;
    }();
    return dir;
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const char* at = static_cast<const char*>(data);
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. With size
    // 0 it does not run, and an empty file results.
    while (size > 0) {
        ssize_t n = ::write(fd, at, size);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        at += n;
        size -= static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteSeedsIfAsked(const std::vector<std::pair<std::string, std::string>>& seeds) {
    const char* dir = ::getenv("QZ_FUZZ_SEEDS");
    if (!dir || !*dir)
        return;
    ::mkdir(dir, 0700);
    for (const auto& seed : seeds) {
        if (!WriteFile(std::string(dir) + "/" + seed.first, seed.second))
            Fail("cannot write a seed");
    }
    std::exit(0);
}

std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Each call overwrites the same file, which works because the bytes are read back before
    // returning.
    const std::string path = ScratchDir() + "/seed.zip";
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        Fail("cannot write a seed archive");
    for (const auto& entry : entries) {
        std::string name = entry.first;
        const bool stored = !name.empty() && name.back() == '!';
        if (stored)
            name.pop_back();
        zip_fileinfo info{};
        if (zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                stored ? 0 : Z_DEFLATED, stored ? 0 : 6) != ZIP_OK ||
            zipWriteInFileInZip(zip, entry.second.data(),
                                static_cast<unsigned>(entry.second.size())) != ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK)
            Fail("cannot write a seed entry");
    }
    // Closing writes the archive's central directory, so the file must not be read before this.
    zipClose(zip, nullptr);
    return ReadFile(path);
}

void Fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

}  // namespace qzfuzz
