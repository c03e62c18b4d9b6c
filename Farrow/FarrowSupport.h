// Small helpers of the updater: texts, URLs and folders.
#pragma once

#include <string>
#include <vector>

#include "PropertyList.h"

namespace Farrow {

// "a b  c" gives "a", "b", "", "c".
std::vector<std::string> SplitAtSingleSpaces(const std::string& text);
// Joins as a path joins components: one slash between the two, nothing added for an empty
// component; the scheme's "//" of a URL stays as it is.
std::string AppendPathComponent(const std::string& base, const std::string& component);
// Escapes, as UTF-8 percent escapes, every byte that may not stand in a URL as it is
// (controls, blanks, non-ASCII, "%", and the delimiters that are never legal).
std::string AddPercentEscapes(const std::string& url);
// The last component's extension removed: "/A/X.app" gives "/A/X".
std::string PathWithoutExtension(const std::string& path);
std::string ParentFolder(const std::string& path);
std::string LastComponent(const std::string& path);
// A one-line description of a property list for the log, at most maxBytes long.
std::string DescribePropertyList(const QZPlatform::PlistValue& value, size_t maxBytes = 4096);

// A fresh folder (0700) in the temporary folder ($TMPDIR, else /tmp); errno on failure.
bool MakeTemporaryFolder(std::string& folder);
// A fresh folder named ".<name>.update-XXXXXX" beside `path`; errno on failure. The process
// holds it (a lock on the folder, released when the process ends, however it ends), so that
// another updater's clean-up leaves it alone.
bool MakeStagingFolderBeside(const std::string& path, std::string& folder);
// Removes the staging folders beside `path` that no running process holds: those of an updater
// that ended before its installation finished. Returns the paths removed.
std::vector<std::string> RemoveStaleStagingFolders(const std::string& path);
// Removes a tree without following links.
void RemoveFolderTree(const std::string& path);

}  // namespace Farrow
