// Library files, links and logs: listing candidate book files, repairing web links the kit
// resolved against the library folder, and naming the log files of a support report.
#pragma once

#include <string>
#include <vector>

// Appends the entries of the folder (all below it with `recursive`, in name order, entering no
// linked folder) to `paths`: files only, or folders only with `foldersOnly`; with
// `supportedOnly` only book and index files; the name (without extension) and the extension
// (without dot) must match exactly unless they are empty or "*". Full paths, or last components
// with `namesOnly`.
void VeskP_FindProductFiles(const std::string& folder, const std::string& name,
                            const std::string& extension, std::vector<std::string>& paths,
                            bool recursive, bool supportedOnly, bool foldersOnly, bool namesOnly);
// A link into the user's library folder back to the web address it was written as.
std::string VeskP_FixURL(const std::string& url);
// The console logs of the reader, the indexer, the updater and the URL router.
void VeskP_GetExtraLogPaths(std::vector<std::string>& paths);

namespace VeskP_Internal {
// Percent escapes over ASCII: every byte outside letters, digits and "-_.!~*'();/?:@&=+$,#"
// becomes %XX. False for a byte above 127 (the text is not ASCII).
bool AddPercentEscapes(const std::string& text, std::string& out);
// False for a malformed escape or one that decodes above 127.
bool RemovePercentEscapes(const std::string& text, std::string& out);
// Bounds of a listing: levels below the folder, entries in all.
constexpr int kMaxListingDepth = 32;
constexpr std::size_t kMaxListingEntries = 200000;
}  // namespace VeskP_Internal
