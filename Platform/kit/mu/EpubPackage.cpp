/*
 * Turns an opened EPUB into a rebuilt archive. The package file is found, handed to the client's
 * hook and repaired; the other package files and the style sheets go through the same hook, and
 * the spine documents come last. Changes gather in one BookFiles, so a later step reads what an
 * earlier one replaced, and nothing is assembled until the final write. A failing step ends the
 * run with false, and the output may then be partly filled.
 */
#include "EpubPackage.h"

#include <strings.h>

#include <cstring>
#include <map>

#include "EpubRepair.h"
#include "EpubStyle.h"

namespace qzkit {
namespace {

// The length test comes first so that the pointer never starts before the text: "a.css" with
// ".css" compares from offset 5 - 4 = 1.
bool endsWithNoCase(const std::string& text, const char* suffix) {
    size_t n = strlen(suffix);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// Spine documents: soft hyphens out, nesting checked, the user style in.
bool prepareChapters(BookFiles& files, const EpubHooks& hooks, const dp::BookLimits& limits,
                     PreparedEpub* out, std::string* error) {
    std::map<std::string, std::string> fonts;
    std::map<size_t, uint64_t> done;  // each entry's markup size as rebuilt
    for (EpubSpineItem& item : out->spine) {
        const size_t index = static_cast<size_t>(files.locate(item.path));
        std::string bytes;
        if (!files.read(index, &bytes, error) || !checkNesting(bytes, item.path, limits, error))
            return false;
        // The page model counts what the book holds, not what its directory claims.
        item.originalSize = bytes.size();
        // Two spine items can name one entry. The second takes the recorded size and stops here,
        // since its bytes already carry the injected style and would get it twice.
        auto known = done.find(index);
        if (known != done.end()) {
            item.markupSize = known->second;
            continue;
        }
        item.markupSize = bytes.size();
        done.emplace(index, bytes.size());
        // UTF-16 chapters pass the nesting check but keep their bytes, without stripping or user
        // style.
        if (isUtf16(bytes))
            continue;
        std::string text = stripSoftHyphens(bytes);
        std::string css;
        const std::string& name = files.entry(index).name;
        if (hooks.userStyle && hooks.userStyle(name, css) && !css.empty())
            text = injectStyle(text, relocateFonts(css, name, files, fonts));
        if (text != bytes) {
            files.replace(index, text);
            // A chapter growing from 1000 to 1200 bytes records 1200 in both places, so a repeated
            // item reports 1200 too.
            item.markupSize = done[index] = text.size();
        }
    }
    return true;
}

}  // namespace

bool prepareEpub(std::shared_ptr<const ByteSource> original, const EpubHooks& hooks,
                 const dp::BookLimits& limits, PreparedEpub* out, std::string* error) {
    ZipArchive archive;
    if (!archive.open(std::move(original), limits, error))
        return false;
    // Holds a reference to the archive, which must therefore outlive it.
    BookFiles files(archive);
    if (!findPackagePath(files, limits, &out->packagePath, error))
        return false;
    const int package = out->packagePath.empty() ? -1 : files.locate(out->packagePath);
    if (package < 0) {
        *error = "F_BAD_DOCUMENT cannot find the package file of the EPUB";
        return false;
    }
    std::string packageBytes;
    if (!files.read(static_cast<size_t>(package), &packageBytes, error))
        return false;
    // Compared after both hook and repair, so the package is packed again only if its bytes
    // changed.
    const std::string packageAsRead = packageBytes;
    if (hooks.replaceResource)
        hooks.replaceResource(files.entry(static_cast<size_t>(package)).name, packageBytes);
    if (!repairPackage(packageBytes, out->packagePath, files, limits, out, error))
        return false;
    if (packageBytes != packageAsRead)
        files.replace(static_cast<size_t>(package), packageBytes);
    dropFontObfuscation(files, out);

    // Style sheets and further package files go to the client.
    for (size_t i = 0; i < files.count() && hooks.replaceResource; ++i) {
        const ZipEntry& entry = files.entry(i);
        // One call per file: of entries sharing a name only the first stays in the book.
        if (static_cast<int>(i) == package || entry.isFolder() ||
            archive.findExact(entry.name) != static_cast<int>(i) ||
            !(endsWithNoCase(entry.name, ".opf") || endsWithNoCase(entry.name, ".css"))) {
            continue;
        }
        std::string bytes;
        if (!files.read(i, &bytes, error))
            return false;
        std::string handed = bytes;
        hooks.replaceResource(entry.name, handed);
        if (handed != bytes)
            files.replace(i, handed);
    }
    if (!prepareChapters(files, hooks, limits, out, error))
        return false;
    const bool written = files.write(&out->archive, error);
    // Copied after the last read and even when writing failed; earlier returns skip this.
    out->warnings.insert(out->warnings.end(), files.warnings.begin(), files.warnings.end());
    return written;
}

}  // namespace qzkit
