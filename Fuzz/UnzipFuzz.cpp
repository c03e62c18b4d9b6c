// Both unpackers of zip archives on any bytes: the glue's extraction into the session folder
// and the updater's unpacking of a package, under small bounds. Whatever they write stays
// inside their folders and within the bounds.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "PackageUnzip.h"
#include "VeskU_Folders.h"
#include "VeskU_Zip.h"

namespace {

// Two entries of the full 2 MiB reach the 4 MiB total. Both unpackers get these values, the glue
// through VeskU_SetUnzipLimits at start and the updater as an argument.
QZUtil::ZipLimits smallLimits() {
    QZUtil::ZipLimits limits;
    limits.maxEntries = 64;
    limits.maxTotalBytes = 4 << 20;
    limits.maxEntryBytes = 2 << 20;
    limits.ratioFloorBytes = 64 << 10;
    limits.maxNameBytes = 1024;
    return limits;
}

void noReport(ProgressStatusEx, ReturnCode, int, int, void*) {}

// Bytes written below a folder; a link found there is a fault.
uint64_t bytesBelow(const std::string& folder, int depth = 0) {
    uint64_t total = 0;
    if (depth > 64)
        qzfuzz::Fail("an unpacked tree deeper than any name allows");
    DIR* dir = ::opendir(folder.c_str());
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "/" + name;
        struct stat status;
        // lstat describes a link itself, where stat would describe its target and hide the link
        // from the check below.
        if (::lstat(path.c_str(), &status) != 0)
            continue;
        if (S_ISLNK(status.st_mode))
            qzfuzz::Fail("an unpacker wrote a link");
        // Only the sizes of non-folders are added up; a folder counts for its contents, and one
        // that cannot be opened counts as 0.
        total += S_ISDIR(status.st_mode) ? bytesBelow(path, depth + 1)
                                         : static_cast<uint64_t>(status.st_size);
    }
    if (dir)
        ::closedir(dir);
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (getenv("QZ_FUZZ_SEEDS")) {
        // The odd seed has names with a parent step, a backslash and an empty component. In the
        // plain one the entry dir/ follows a file already inside it. The zeros seed holds 1 MiB
        // that deflates to a small fraction, yet stays under both size bounds.
        qzfuzz::WriteSeedsIfAsked({
            {"plain", qzfuzz::MakeZip({{"a.txt", "hello"},
                                       {"dir/b.txt", "inner"},
                                       {"dir/", ""},
                                       {"stored!", "as it is"}})},
            {"odd", qzfuzz::MakeZip({{"../up", "x"}, {"a\\b", "y"}, {"dir//c", "z"}})},
            {"zeros", qzfuzz::MakeZip({{"zeros", std::string(1 << 20, '\0')}})},
        });
    }
    // VeskU_UnZipFile takes no limits of its own, so they must be in place before the first input.
    VeskU_SetUnzipLimits(smallLimits());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string archive = qzfuzz::ScratchDir() + "/input.zip";
    qzfuzz::WriteFile(archive, data, size);
    const QZUtil::ZipLimits limits = smallLimits();

    const std::string session = VeskU_GetSessionTempFolderPath();
    std::vector<std::string> files;
    // The result is not looked at: an archive refused halfway may have left files, and those must
    // keep to the same bounds.
    VeskU_UnZipFile(archive, files, noReport, nullptr);
    for (const std::string& file : files) {
        if (file.compare(0, session.size(), session) != 0)
            qzfuzz::Fail("the glue listed a file outside the session folder");
    }
    if (bytesBelow(session) > limits.maxTotalBytes)
        qzfuzz::Fail("the glue wrote past the total bound");
    // The tree goes after it has been measured; left in place, its bytes would count against the
    // next input.
    qzfuzz::RemoveTree(session);

    const std::string folder = qzfuzz::ScratchDir() + "/package";
    ::mkdir(folder.c_str(), 0700);
    // The same archive file now goes through the second unpacker, into a folder of its own so that
    // the two totals stay apart.
    Farrow::UnzipPackage(archive, folder, limits);
    if (bytesBelow(folder) > limits.maxTotalBytes)
        qzfuzz::Fail("the updater wrote past the total bound");
    qzfuzz::RemoveTree(folder);
    return 0;
}
