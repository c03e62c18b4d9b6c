// ZIP archives for the host: writing one from a tree of entries it describes, extracting one
// into a fresh numbered folder of the session folder with progress reports, and the combined
// text of every log file of the product for a support report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ReturnCode.h"
#include "VeskU_Progress.h"
#include "ZipChecks.h"

// One node of the tree to archive. type 1: the HTML folder's file named by data (relative);
// 2: data itself; 3: data decoded from URL-safe Base64; 4: a folder of children; other: an
// empty file. name is one plain path component.
struct VeskU_ZipFileElement {
    std::string name;
    int32_t type = 0;
    std::string data;
    std::vector<VeskU_ZipFileElement> children;
};

// Writes the root's children (deflated, level 9) to a new file renamed over zipPath once the
// whole archive is written; 1026 on any failure, the old file at zipPath kept.
ReturnCode VeskU_CreateZipFile(const std::string& zipPath, VeskU_ZipFileElement& root);
// Extracts the archive into <session folder>/<n>/ and lists the files written. Entries stay
// inside the folder: "/" and "\" separate components, empty ones are dropped and an entry
// with a ".." component is skipped. 1026 when the archive cannot be read, an entry is damaged,
// its name holds a control character or a bound is passed; what was written until then stays
// and stays listed.
ReturnCode VeskU_UnZipFile(const std::string& zipPath, std::vector<std::string>& files,
                           VeskU_ProgressCallback callback, void* context);
// Every log file of the product, each after a three-line header naming it; at most the last
// VeskU_GetCombinedLogFileLimit bytes of each. While the client runs, the local user's secrets
// are masked.
std::string VeskU_GetCombinedLog();

// Bounds of an extraction (settings), the ones Farrow's unpacker applies too: entries, bytes
// written in all and per entry, the inflation ratio, name length; the glue's default allows at
// most 65536 entries. Checked on each entry's directory record before it is inflated.
using VeskU_UnzipLimits = QZUtil::ZipLimits;
VeskU_UnzipLimits VeskU_GetUnzipLimits();
void VeskU_SetUnzipLimits(const VeskU_UnzipLimits& limits);
uint64_t VeskU_GetCombinedLogFileLimit();  // 4 MiB
void VeskU_SetCombinedLogFileLimit(uint64_t bytes);
