// The kit's EPUB reading before MuPDF sees a book: the archive's directory and entries, the
// container, the package and its repairs, the contents file, style sheets and chapters, under
// small bounds. A book it rebuilds reads back whole.
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "Kit.h"
#include "mu/EpubArchive.h"
#include "mu/EpubPackage.h"

namespace {

// The full-path here must stay equal to the name under which LLVMFuzzerInitialize stores kPackage,
// OEBPS/content.opf; otherwise the seed book has a container that leads nowhere.
const char kContainer[] =
    "<?xml version=\"1.0\"?><container version=\"1.0\" "
    "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
    "full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>"
    "</container>";

// Three places are out of step with the seed archive: item b names Text/B.xhtml while the entry is
// Text/b.xhtml, item c is a fragment of the file item a already names, and the last itemref points
// to an id the manifest lacks. Tidying them would take these cases out of the seed.
const char kPackage[] =
    "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" "
    "unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
    "<dc:title>T</dc:title><dc:identifier id=\"id\">x</dc:identifier></metadata><manifest>"
    "<item id=\"a\" href=\"Text/a.xhtml\" media-type=\"application/xhtml+xml\"/>"
    "<item id=\"b\" href=\"Text/B.xhtml\" media-type=\"application/xhtml+xml\"/>"
    "<item id=\"c\" href=\"Text/a.xhtml#x\" media-type=\"application/xhtml+xml\"/>"
    "<item id=\"s\" href=\"Styles/s.css\" media-type=\"text/css\"/>"
    "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/></manifest>"
    "<spine toc=\"ncx\"><itemref idref=\"a\"/><itemref idref=\"c\"/><itemref idref=\"b\"/>"
    "<itemref idref=\"gone\"/></spine></package>";

// The soft hyphen appears twice, as the entity &shy;, which XML does not predefine, and as its
// UTF-8 bytes C2 AD. The p after \xad ends the hex escape; a letter from a to f there would be
// read as part of it.
const char kChapter[] =
    "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>a</title>"
    "<link rel=\"stylesheet\" href=\"../Styles/s.css\"/></head><body><p id=\"x\">So&shy;ft "
    "hy\xc2\xadphen</p><ul><li>one</li></ul></body></html>";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The variable is tested here too so that the archive is built only for a seed run. If it is
    // set but empty, WriteSeedsIfAsked returns and fuzzing goes on.
    if (getenv("QZ_FUZZ_SEEDS")) {
        // EPUB wants mimetype as the first entry and uncompressed, hence its place in the list and
        // its mark.
        const std::string book = qzfuzz::MakeZip({
            {"mimetype!", "application/epub+zip"},
            {"META-INF/container.xml", kContainer},
            {"OEBPS/content.opf", kPackage},
            {"OEBPS/Text/a.xhtml", kChapter},
            {"OEBPS/Text/b.xhtml", kChapter},
            {"OEBPS/Styles/s.css", "p { font-family: \"__FONT_PATH__/x.otf\"; }"},
            {"OEBPS/toc.ncx",
             "<ncx><navMap><navPoint><content src=\"a.xhtml#x\"/></navPoint></navMap></ncx>"},
            {"META-INF/encryption.xml",
             "<encryption><EncryptionMethod Algorithm=\"http://www.idpf.org/2008/embedding\"/>"
             "</encryption>"},
        });
        qzfuzz::WriteSeedsIfAsked({{"book", book}});
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dp::BookLimits limits;
    // Four entries of the full 1 MiB already reach the 4 MiB total, so small inputs can run into
    // either bound.
    limits.maxArchiveEntries = 200;
    limits.maxEntryBytes = 1 << 20;
    limits.maxTotalBytes = 4 << 20;
    limits.maxElementDepth = 64;
    limits.maxSpineItems = 100;
    limits.maxManifestItems = 200;
    qzkit::EpubHooks hooks;
    // Only entries under 64 bytes grow, by 13 bytes: one of 63 becomes 76, one of 64 stays. A
    // single book can thus hold both changed and unchanged entries.
    hooks.replaceResource = [](const std::string&, std::string& bytes) {
        if (bytes.size() < 64)
            bytes += "/* touched */";
    };
    hooks.userStyle = [](const std::string&, std::string& css) {
        css = "p { color: red; }";
        return true;
    };
    qzkit::PreparedEpub prepared;
    std::string error;
    // The guard lives until the function returns, so it spans both the preparation and the reading
    // back.
    dp::KitLockGuard guard;
    if (!qzkit::prepareEpub(
            qzkit::ByteSource::fromBytes(std::string(reinterpret_cast<const char*>(data), size)),
            hooks, limits, &prepared, &error)) {
        // Refusal is an ordinary outcome for arbitrary bytes; what is checked is that it comes
        // with a message.
        if (error.empty())
            qzfuzz::Fail("a refused book without a reason");
        return 0;
    }
    // Entries the kit leaves as they are, damaged ones too, are copied as stored: the
    // directory the kit wrote reads back.
    qzkit::ZipArchive rebuilt;
    // The result is opened under the same limits as the input. Only the success of open is
    // checked; no entry is asked for afterwards.
    if (!rebuilt.open(qzkit::ByteSource::fromBytes(prepared.archive->bytes()), limits, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        qzfuzz::Fail("a rebuilt book's directory does not read back");
    }
    return 0;
}
