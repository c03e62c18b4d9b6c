// Rebuilds an EPUB archive in memory before MuPDF opens it, so that the document client's
// resource hooks and user style sheet take effect and packages MuPDF refuses as they stand open:
// - each .opf and .css passes through the client's replaceResourceStream;
// - each XHTML file loses its soft hyphens (MuPDF would draw them as hyphens at line ends) and
//   receives the client's user style sheet, fonts it names by local path copied into the zip;
// - the spine is repaired: itemrefs naming a missing manifest item or file are dropped, hrefs
//   with fragments are dropped when their file is in the spine already, else stripped;
// - NCX entries naming files without their folder are pointed at the folder that has them;
// - an encryption.xml that only obfuscates fonts is dropped.
// The repairs and the chapter sizes (the original uncompressed sizes) feed the stored page
// model: they never change without a new location-string prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qzkit {

struct EpubHooks {
    // Hands an .opf or .css file (archive path, bytes) to the client; may replace the bytes.
    std::function<void(const std::string& path, std::string& bytes)> replaceResource;
    // The client's user style sheet for the XHTML file at the archive path; false for none.
    std::function<bool(const std::string& path, std::string& css)> userStyle;
};

struct EpubSpineItem {
    std::string path;       // archive path as MuPDF resolves it
    uint64_t originalSize;  // uncompressed size in the original archive
};

struct PreparedEpub {
    std::string archive;  // the rebuilt zip
    std::string packagePath;
    std::vector<EpubSpineItem> spine;
    // Dublin Core values by "DC." + element name, in document order.
    std::map<std::string, std::vector<std::string>> metadata;
    std::vector<std::string> warnings;  // "W_..." strings of the repairs
};

// False when the archive cannot be rebuilt; *error then holds an "F_..." or "E_..." string.
bool prepareEpub(const std::string& original, const EpubHooks& hooks, PreparedEpub* out,
                 std::string* error);

// Helpers, exposed for tests.
std::string stripSoftHyphens(const std::string& xhtml);
std::string injectStyle(const std::string& xhtml, const std::string& css);
std::string cleanArchivePath(const std::string& path);

}  // namespace qzkit
