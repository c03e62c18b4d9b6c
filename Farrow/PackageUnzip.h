// Unpacking of the update package (a zip archive) into a folder, refusing what could write
// outside it or exhaust the disk: absolute names, "..", backslashes, links and other special
// files, encrypted entries, and archives past the bounds below, all checked on the archive's
// directory before a byte is inflated. Modes come from the entries' Unix bits (execute kept,
// no set-id, no write for others); a file without them gets 0644, a folder 0755.
#pragma once

#include <cstdint>
#include <string>

#include "ReturnCode.h"
#include "ZipChecks.h"

namespace Farrow {

// The bounds every zip reader of the tree shares (entries, sizes, ratio, names).
using UnzipLimits = QZUtil::ZipLimits;

// Unpacks every entry below `folder`, which must exist and hold nothing of the same names. A
// failure leaves what was written so far; the caller removes the folder.
ReturnCode UnzipPackage(const std::string& zipPath, const std::string& folder,
                        const UnzipLimits& limits = UnzipLimits());

}  // namespace Farrow
