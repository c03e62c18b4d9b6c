// Unpacking of the update package (a zip archive) into a folder, refusing what could write
// outside it or exhaust the disk: absolute names, "..", backslashes, links and other special
// files, encrypted entries, and archives past the bounds below, all checked on the archive's
// directory before a byte is inflated. Modes come from the entries' Unix bits (execute kept,
// no set-id, no write for others); a file without them gets 0644, a folder 0755.
#pragma once

#include <cstdint>
#include <string>

#include "ReturnCode.h"

namespace Farrow {

struct UnzipLimits {
    std::uint64_t maxEntries = 100000;
    std::uint64_t maxEntryBytes = std::uint64_t(2) << 30;
    std::uint64_t maxTotalBytes = std::uint64_t(4) << 30;
    // An entry larger than ratioFloorBytes may inflate to at most maxRatio times its
    // compressed size.
    std::uint64_t ratioFloorBytes = std::uint64_t(1) << 20;
    std::uint64_t maxRatio = 200;
    size_t maxNameBytes = 4096;
};

// Unpacks every entry below `folder`, which must exist and hold nothing of the same names. A
// failure leaves what was written so far; the caller removes the folder.
ReturnCode UnzipPackage(const std::string& zipPath, const std::string& folder,
                        const UnzipLimits& limits = UnzipLimits());

}  // namespace Farrow
