// Rebuilds an EPUB archive before MuPDF opens it, so that the document client's resource hooks
// and user style sheet take effect and packages MuPDF refuses as they stand open:
// - each .opf and .css passes through the client's replaceResourceStream;
// - each spine document loses its soft hyphens (MuPDF would draw them as hyphens at line ends)
//   and receives the client's user style sheet, fonts it names by local path copied in;
// - the package and contents files are repaired (EpubRepair.h);
// - nothing MuPDF parses nests elements deeper than the book limits allow.
// Only the files it reads are inflated; the rest are copied as they are stored. The chapter
// sizes (the original inflated sizes) and the repairs feed the stored page model: they never
// change without a new location-string prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EpubArchive.h"

namespace qzkit {

struct EpubHooks {
    // Hands an .opf or .css file (archive path, bytes) to the client; may replace the bytes.
    std::function<void(const std::string& path, std::string& bytes)> replaceResource;
    // The client's user style sheet for the XHTML file at the archive path; false for none.
    std::function<bool(const std::string& path, std::string& css)> userStyle;
};

struct EpubSpineItem {
    std::string path;       // archive path as the book names it
    uint64_t originalSize;  // inflated size in the original archive
    // The size of the markup the rebuilt archive holds for it (as read, or as the kit changed
    // it); UINT64_MAX when not known. MuPDF's read of the entry is the kit's only at this size.
    uint64_t markupSize = UINT64_MAX;
};

struct PreparedEpub {
    std::shared_ptr<const RebuiltArchive> archive;
    std::string packagePath;
    std::vector<EpubSpineItem> spine;
    // Dublin Core values by "DC." + element name, in document order.
    std::map<std::string, std::vector<std::string>> metadata;
    std::vector<std::string> warnings;  // "W_..." strings of the repairs
};

// False when the book cannot be rebuilt; *error then holds an "F_..." or "E_..." string.
bool prepareEpub(std::shared_ptr<const ByteSource> original, const EpubHooks& hooks,
                 const dp::BookLimits& limits, PreparedEpub* out, std::string* error);

}  // namespace qzkit
