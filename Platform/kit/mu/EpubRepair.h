// Repairs of the package and contents files that let books MuPDF refuses as they stand open:
// - spine itemrefs naming a missing manifest item or file are dropped; hrefs with fragments are
//   dropped when their file is in the spine already, else stripped;
// - a manifest file whose name MuPDF's case-blind lookup would mistake for an earlier entry's
//   gets a name of its own;
// - NCX entries naming files without their folder are pointed at the folder that has them;
// - an encryption.xml that only obfuscates fonts is dropped.
// The repairs feed the stored page model: they never change without a new location prefix.
#pragma once

#include <string>

#include "EpubArchive.h"
#include "EpubPackage.h"

namespace qzkit {

// The package file's path from META-INF/container.xml; empty when there is none. False with an
// "F_..." string when the container cannot be read.
bool findPackagePath(BookFiles& files, const dp::BookLimits& limits, std::string* path,
                     std::string* error);

// Repairs the spine of the package file (its bytes, changed in place) and reads its metadata,
// spine and contents file (repaired too). False with an "F_..." string for a book to refuse.
bool repairPackage(std::string& packageBytes, const std::string& packagePath, BookFiles& files,
                   const dp::BookLimits& limits, PreparedEpub* out, std::string* error);

void dropFontObfuscation(BookFiles& files, PreparedEpub* out);

// Refuses markup nested deeper than the limit: "F_BOOK_LIMIT maxElementDepth ...".
bool checkNesting(const std::string& markup, const std::string& path, const dp::BookLimits& limits,
                  std::string* error);

std::string cleanArchivePath(const std::string& path);

}  // namespace qzkit
