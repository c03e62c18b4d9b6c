/*
 * Makes the books that tests open and the client they are opened with. EPUB recipes become zip
 * archives; PDFs are made either by the qzfixture helper or by joining literal objects and
 * computing their offsets. The writers return the path, which openBook turns into a file URL once
 * the document and its client are linked. The client records what the engine asks of it and
 * answers from fields set beforehand. The remaining helpers read process memory figures, document
 * errors and caret positions.
 */
#include "KitFixtures.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "PdfFixture.h"
#include "TestSupport.h"

namespace kittest {
namespace {

// Stored entries use method 0 and level 0, others the default deflate. A failed assertion leaves
// only this helper, so the caller goes on with the next entry.
void addZipEntry(zipFile zip, const std::string& name, const std::string& bytes, bool store) {
    zip_fileinfo info{};
    ASSERT_EQ(ZIP_OK,
              zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  store ? 0 : Z_DEFLATED, store ? 0 : Z_DEFAULT_COMPRESSION));
    ASSERT_EQ(ZIP_OK, zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())));
    ASSERT_EQ(ZIP_OK, zipCloseFileInZip(zip));
}

void addRawEntry(zipFile zip, const RawEntry& entry) {
    zip_fileinfo info{};
    // The argument 1 before the last turns on raw mode: the bytes go in as given, already
    // deflated.
    ASSERT_EQ(ZIP_OK, zipOpenNewFileInZip2_64(zip, entry.path.c_str(), &info, nullptr, 0, nullptr,
                                              0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1, 0));
    ASSERT_EQ(ZIP_OK, zipWriteInFileInZip(zip, entry.deflated.data(),
                                          static_cast<unsigned>(entry.deflated.size())));
    // In raw mode the size and CRC come from the entry and are not computed, so they can be set
    // independently of the data.
    ASSERT_EQ(ZIP_OK, zipCloseFileInZipRaw64(zip, entry.listedSize, entry.crc));
}

// Works character by character, so an ampersand it has just written is not escaped again. The
// result fits element text and attributes in double quotes; single quotes and closing angle
// brackets stay as they are.
std::string escapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '"') {
            out += "&quot;";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string latin1(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            out.push_back(static_cast<char>(((c & 0x03) << 6) |
                                            (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
            ++i;
        } else {
            // One question mark per byte, so a three-byte character turns into three of them.
            out.push_back('?');
        }
    }
    return out;
}

}  // namespace

// Title and body go in unescaped: the body may hold markup, and a title with special characters
// must come escaped. The stylesheet link assumes a chapter one folder below OEBPS, such as Text.
std::string xhtml(const std::string& title, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head><title>" +
           title +
           "</title><link rel=\"stylesheet\" type=\"text/css\" href=\"../Styles/style.css\"/>"
           "</head>\n<body>\n" +
           body + "\n</body>\n</html>\n";
}

// Returns the path even when writing failed; the failure shows up as a test expectation.
std::string writeEpub(const std::string& dir, const std::string& name, const EpubSpec& recipe) {
    std::string path = dir + "/" + name;
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(nullptr, zip);
    if (!zip)
        return path;
    // The EPUB container format wants this entry first and uncompressed.
    addZipEntry(zip, "mimetype", "application/epub+zip", true);
    if (recipe.withContainer)
        addZipEntry(zip, "META-INF/container.xml",
                    "<?xml version=\"1.0\"?>\n<container version=\"1.0\" "
                    "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n<rootfiles>"
                    "<rootfile full-path=\"OEBPS/content.opf\" "
                    "media-type=\"application/oebps-package+xml\"/></rootfiles>\n</container>\n",
                    false);
    // Both lists are collected before the package is written, since one item can add a line to
    // each.
    std::string manifest;
    std::string spine;
    for (const auto& item : recipe.leadingManifestItems) {
        manifest += "<item id=\"" + item.first + "\" href=\"" + escapeXml(item.second) +
                    "\" media-type=\"application/xml\"/>\n";
    }
    // Chapters are always listed in the manifest, but they make up the spine only when the recipe
    // names no spine of its own.
    for (size_t i = 0; i < recipe.chapters.size(); ++i) {
        std::string id = "c" + std::to_string(i);
        manifest += "<item id=\"" + id + "\" href=\"" + escapeXml(recipe.chapters[i].path) +
                    "\" media-type=\"application/xhtml+xml\"/>\n";
        if (recipe.spineHrefs.empty())
            spine += "<itemref idref=\"" + id + "\"/>\n";
    }
    // These get ids of their own, s0, s1 and so on, and nothing checks that the archive holds the
    // files they name.
    for (size_t i = 0; i < recipe.spineHrefs.size(); ++i) {
        std::string id = "s" + std::to_string(i);
        manifest += "<item id=\"" + id + "\" href=\"" + escapeXml(recipe.spineHrefs[i]) +
                    "\" media-type=\"application/xhtml+xml\"/>\n";
        spine += "<itemref idref=\"" + id + "\"/>\n";
    }
    for (const auto& item : recipe.manifestItems) {
        manifest += "<item id=\"" + item.first + "\" href=\"" + escapeXml(item.second) +
                    "\" media-type=\"application/xml\"/>\n";
    }
    // The table of contents appears in three places that must agree: this item, the toc attribute
    // on the spine and the toc.ncx entry. All three depend on the same test.
    if (!recipe.toc.empty()) {
        manifest += "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n";
    }
    // Title, creator and paths are escaped here, but spineAttributes is inserted as it stands
    // directly after the tag name or the toc attribute, so it has to start with a space.
    std::string opf =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package "
        "xmlns=\"http://www.idpf.org/2007/opf\" "
        "version=\"2.0\" unique-identifier=\"id\">\n<metadata "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n<dc:title>" +
        escapeXml(recipe.title) + "</dc:title>\n<dc:creator>" + escapeXml(recipe.creator) +
        "</dc:creator>\n<dc:language>en</dc:language>\n<dc:publisher>Test "
        "Press</dc:publisher>\n<dc:identifier id=\"id\">test-1</dc:identifier>\n</metadata>\n"
        "<manifest>\n" +
        manifest + "</manifest>\n<spine" + (recipe.toc.empty() ? "" : " toc=\"ncx\"") +
        recipe.spineAttributes + ">\n" + spine +
        "</spine>\n<guide><reference type=\"text\" href=\"" +
        (recipe.chapters.empty() ? "" : escapeXml(recipe.chapters[0].path)) +
        "\" title=\"Start\"/></guide>\n</package>\n";
    addZipEntry(zip, "OEBPS/content.opf", opf, false);
    if (!recipe.toc.empty()) {
        std::string points;
        for (size_t i = 0; i < recipe.toc.size(); ++i) {
            // The ids count from 0 and the play order from 1.
            points += "<navPoint id=\"p" + std::to_string(i) + "\" playOrder=\"" +
                      std::to_string(i + 1) + "\"><navLabel><text>" +
                      escapeXml(recipe.toc[i].first) + "</text></navLabel><content src=\"" +
                      escapeXml(recipe.toc[i].second) + "\"/></navPoint>\n";
        }
        addZipEntry(zip, "OEBPS/toc.ncx",
                    "<?xml version=\"1.0\"?>\n<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" "
                    "version=\"2005-1\">\n<head/><docTitle><text>" +
                        escapeXml(recipe.title) + "</text></docTitle>\n<navMap>\n" + points +
                        "</navMap>\n</ncx>\n",
                    false);
    }
    for (const EpubFile& chapter : recipe.chapters) {
        // Chapter paths are relative to OEBPS, while extra files below give their full path in the
        // archive.
        addZipEntry(zip, "OEBPS/" + chapter.path, chapter.bytes, false);
    }
    // Tiny files are stored: a compressor per entry would dwarf the book (20,000 entries).
    for (const EpubFile& file : recipe.extra)
        addZipEntry(zip, file.path, file.bytes, file.bytes.size() <= 64);
    for (const RawEntry& entry : recipe.raw) addRawEntry(zip, entry);
    // Closing writes the central directory; without it the archive could not be read.
    EXPECT_EQ(ZIP_OK, zipClose(zip, nullptr));
    return path;
}

// Builds a regular book whose ids tell where they are: c1s2p0 is the first paragraph of the third
// section of the second chapter. Two chapters of three sections with four paragraphs give 6
// contents entries and 24 paragraphs.
EpubSpec sectionedBook(int chapters, int sections, int paragraphs) {
    EpubSpec recipe;
    for (int c = 0; c < chapters; ++c) {
        const std::string name = "Text/c" + std::to_string(c) + ".xhtml";
        std::string body;
        for (int s = 0; s < sections; ++s) {
            const std::string id = "c" + std::to_string(c) + "s" + std::to_string(s);
            body += "<section id=\"" + id + "\"><h2>Heading " + id + "</h2>";
            for (int k = 0; k < paragraphs; ++k)
                body += "<p id=\"" + id + "p" + std::to_string(k) + "\">Words of " + id +
                        ", paragraph " + std::to_string(k) +
                        ", long enough to fill a line or two of the page here.</p>";
            body += "</section>";
            // Relative to OEBPS, where toc.ncx lies, for example Text/c1.xhtml#c1s2.
            recipe.toc.push_back({"Heading " + id, name + "#" + id});
        }
        recipe.chapters.push_back({name, xhtml("Chapter " + std::to_string(c), body)});
    }
    return recipe;
}

EpubSpec standardBook() {
    EpubSpec recipe;
    recipe.chapters.push_back(
        {"Text/c0.xhtml", xhtml("Opening", "<h1>The Test Book</h1>\n<p>An opening page.</p>")});
    // Here the soft hyphens are named entities; the paragraphs in the loop below use raw UTF-8
    // bytes and a numeric reference for the same character.
    std::string body =
        "<h2>First section</h2>\n"
        "<p>The well-known state-of-the-art ex&shy;am&shy;ple shows how a mother-in-law-to-be "
        "reads. Don't stop at A1 in 2011; walk 10&#160;km to [x] and back.</p>\n";
    for (int i = 0; i < 14; ++i) {
        // The literal is broken before "ated" on purpose: a hex escape takes every hex digit that
        // follows, so the a would become part of it.
        body += "<p>Paragraph " + std::to_string(i) +
                " tells of the quick brown fox, a long-winded-and-very-hyphen-rich compound, "
                "and the soft hy\xC2\xADphen\xC2\xAD"
                "ated word transcontinen&#xAD;talism "
                "that wraps at narrow widths and never at wide ones, again and again.</p>\n";
    }
    // The id is the target of the third contents entry, which points inside the chapter. The same
    // name in three spellings of case, with smithy beside it, gives searches by case and by whole
    // word different results.
    body +=
        "<h2 id=\"s2\">Second section</h2>\n"
        "<p>Mr. Smith met mr. smith and MR. SMITH near the smithy at noon.</p>\n";
    for (int i = 0; i < 6; ++i) {
        body += "<p>After the anchor, paragraph " + std::to_string(i) +
                " repeats the fox and the well-known compound words once more.</p>\n";
    }
    recipe.chapters.push_back({"Text/c1.xhtml", xhtml("Body", body)});
    recipe.chapters.push_back({"Text/c2.xhtml", xhtml("Ending", "<p>Last words of the book.</p>")});
    recipe.extra.push_back({"OEBPS/Styles/style.css", "p { margin: 0 0 0.5em 0; }\n"});
    recipe.toc = {{"Opening", "Text/c0.xhtml"},
                  {"Body", "Text/c1.xhtml"},
                  {"Second section", "Text/c1.xhtml#s2"},
                  {"Ending", "Text/c2.xhtml"}};
    return recipe;
}

std::string writePdf(const std::string& dir, const std::string& name, const PdfSpec& recipe) {
    std::string path = dir + "/" + name;
    std::vector<std::string> pages;
    // All pages are converted before any pointer is taken, because a growing vector may move its
    // strings and leave the pointers in texts dangling.
    for (const std::string& page : recipe.pages) pages.push_back(latin1(page));
    std::vector<const char*> texts;
    for (const std::string& page : pages) texts.push_back(page.c_str());
    std::vector<qzfixture_label> labels;
    for (const PdfSpec::Label& label : recipe.labels) {
        // Labels and outline entries borrow their characters from the recipe, which outlives the
        // call. An empty prefix is passed as null, as is an empty password below.
        labels.push_back({label.start, label.style,
                          label.prefix.empty() ? nullptr : label.prefix.c_str(), label.first});
    }
    std::vector<qzfixture_outline> outline;
    for (const auto& entry : recipe.outline) {
        outline.push_back({entry.first.c_str(), entry.second.c_str()});
    }
    EXPECT_EQ(0, qzfixture_make_pdf(path.c_str(), texts.data(), static_cast<int>(texts.size()),
                                    labels.data(), static_cast<int>(labels.size()), outline.data(),
                                    static_cast<int>(outline.size()),
                                    recipe.password.empty() ? nullptr : recipe.password.c_str()));
    return path;
}

// Makes an entry that expands to many mebibytes while only one mebibyte of zeros is ever held
// here. The size is rounded up to whole pieces.
RawEntry zeroBomb(const std::string& path, uint64_t size) {
    // One mebibyte of zeros, flushed so that its blocks stand alone and can be repeated.
    const uint64_t piece = uint64_t(1) << 20;
    const std::string zeros(piece, '\0');
    z_stream z{};
    EXPECT_EQ(Z_OK,
              deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY));
    // The extra 64 bytes leave room for the flush marker after the data.
    std::string block(deflateBound(&z, piece) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(piece);
    z.next_out = reinterpret_cast<Bytef*>(&block[0]);
    z.avail_out = static_cast<uInt>(block.size());
    // A full flush ends on a byte boundary and forgets the earlier window, so no copy refers back
    // into the one before it.
    EXPECT_EQ(Z_OK, deflate(&z, Z_FULL_FLUSH));
    block.resize(block.size() - z.avail_out);
    deflateEnd(&z);
    // Each piece has the same CRC, so the CRC of the whole can be combined from it without going
    // over the zeros again.
    const uLong pieceCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), piece);
    RawEntry entry;
    entry.path = path;
    entry.listedSize = size;
    uLong crc = 0;
    for (uint64_t done = 0; done < size; done += piece) {
        entry.deflated += block;
        crc = crc32_combine(crc, pieceCrc, static_cast<z_off_t>(piece));
    }
    // The last block: final, fixed codes, nothing but its end.
    entry.deflated += std::string("\x03\x00", 2);
    entry.crc = static_cast<uint32_t>(crc);
    // Matches the number of turns the loop made: 1,500,000 bytes take two pieces, so 2,097,152 is
    // listed. A size of 0 gives no piece and lists 0.
    entry.listedSize = (size + piece - 1) / piece * piece;
    return entry;
}

// Numbers the objects by position, from 1, so references inside them must follow that order. The
// first has to be the catalog, since the trailer names object 1 as the root.
std::string literalPdf(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the offset of its number; the first is 9,
        // the length of the header line.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    // The table has one entry more than there are objects, because entry 0 heads the list of free
    // ones.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[24];
        // Each line must be exactly 20 bytes, which the space before the newline completes: 10
        // digits, a space, 5 digits, a space, the letter and the two end characters.
        snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// Objects 1 to 3 are catalog, page tree and font. After them each page is followed by its
// contents: page k is object 4 + 2k and its contents 5 + 2k, so two pages use 4 to 7.
std::vector<std::string> textPdfObjects(int pages, const std::string& catalogExtra) {
    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>");
    std::string kids;
    for (int k = 0; k < pages; ++k) kids += std::to_string(4 + 2 * k) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                      " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int k = 0; k < pages; ++k) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " +
                          std::to_string(5 + 2 * k) +
                          " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        const std::string text =
            "BT /F1 12 Tf 20 100 Td (Page " + std::to_string(k + 1) + ") Tj ET";
        // The length covers the text alone, not the line breaks around it.
        objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text +
                          "\nendstream");
    }
    return objects;
}

// With a fanout of 0 all pages hang from the root. Otherwise pages are grouped level by level
// until at most fanout nodes are left for the root. The fanout must then be at least 2, since
// groups of one never shorten a level.
std::string pageTreePdf(int pages, int fanout, long long rootCount) {
    // 1 catalog, 2 the root, 3 the font, 4 the contents, then the pages, then inner nodes.
    std::vector<std::string> objects(4 + static_cast<size_t>(pages));
    // Indexed by object number, with slot 0 unused. Everything starts as a child of the root,
    // object 2, and nodes that are never grouped stay so.
    std::vector<int> parent(objects.size() + 1, 2);
    std::vector<std::pair<std::vector<int>, long long>> inner;  // kids and count, from 5 + pages
    std::vector<int> level;
    std::vector<long long> counts;
    for (int k = 0; k < pages; ++k) {
        level.push_back(5 + k);
        counts.push_back(1);
    }
    // Five pages with a fanout of 2 are objects 5 to 9. The first pass makes 10, 11 and 12, the
    // second makes 13 and 14, and these two become the kids of the root.
    while (fanout > 0 && static_cast<int>(level.size()) > fanout) {
        std::vector<int> up;
        std::vector<long long> upCounts;
        for (size_t at = 0; at < level.size(); at += static_cast<size_t>(fanout)) {
            // Must be read before the node is added, so that the number equals its later place in
            // the file.
            const int number = 5 + pages + static_cast<int>(inner.size());
            std::pair<std::vector<int>, long long> node;
            for (size_t k = at; k < std::min(level.size(), at + fanout); ++k) {
                node.first.push_back(level[k]);
                // A node's count is the number of pages below it, not of its direct kids.
                node.second += counts[k];
                if (static_cast<size_t>(level[k]) >= parent.size())
                    parent.resize(static_cast<size_t>(level[k]) + 1, 2);
                parent[static_cast<size_t>(level[k])] = number;
            }
            up.push_back(number);
            upCounts.push_back(node.second);
            inner.push_back(node);
        }
        level.swap(up);
        counts.swap(upCounts);
    }
    auto kidsOf = [](const std::vector<int>& kids) {
        std::string out;
        for (int kid : kids) out += std::to_string(kid) + " 0 R ";
        return out;
    };
    objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    // A rootCount of 0 or more replaces the true number, so the root can state a count that its
    // tree does not have.
    objects[1] = "<< /Type /Pages /Kids [" + kidsOf(level) + "] /Count " +
                 std::to_string(rootCount >= 0 ? rootCount : pages) + " >>";
    objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    const std::string text = "BT /F1 12 Tf 20 100 Td (word) Tj ET";
    objects[3] =
        "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream";
    // Makes a slot for every inner node, including top ones that the grouping never reached as
    // kids.
    parent.resize(objects.size() + inner.size() + 1, 2);
    for (int k = 0; k < pages; ++k) {
        objects[4 + static_cast<size_t>(k)] =
            "<< /Type /Page /Parent " + std::to_string(parent[5 + static_cast<size_t>(k)]) +
            " 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 3 0 R >> "
            ">> >>";
    }
    // Appending in the order of creation gives each node the number that its kids and parent
    // already use.
    for (size_t i = 0; i < inner.size(); ++i) {
        const size_t number = 5 + static_cast<size_t>(pages) + i;
        objects.push_back("<< /Type /Pages /Parent " + std::to_string(parent[number]) +
                          " 0 R /Kids [" + kidsOf(inner[i].first) + "] /Count " +
                          std::to_string(inner[i].second) + " >>");
    }
    return literalPdf(objects);
}

// Three pages of 300 by 400, the second with a rotation of 90 degrees. The first carries two
// coloured rectangles, a line of text, a link to the third page and a link to a web address.
std::string rendererPdf() {
    const char kLinks[] = " /Annots [10 0 R 11 0 R]";
    auto page = [](const std::string& contents, const std::string& extra) {
        return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Contents " + contents +
               " /Resources << /Font << /F1 3 0 R >> >>" + extra + " >>";
    };
    auto stream = [](const std::string& text) {
        return "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream";
    };
    // The references are positions in this list: pages 4, 6 and 8, each followed by its contents,
    // then the two links as 10 and 11. An object inserted in the middle shifts all later numbers.
    return literalPdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [4 0 R 6 0 R 8 0 R] /Count 3 >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        page("5 0 R", kLinks),
        stream("0 0 1 rg 30 300 60 60 re f 1 0 0 rg 200 40 50 30 re f "
               "0 g BT /F1 20 Tf 40 200 Td (Known word) Tj ET"),
        page("7 0 R", " /Rotate 90"),
        stream("0 1 0 rg 20 100 40 80 re f 0 g BT /F1 20 Tf 40 300 Td (Turned page) Tj ET"),
        page("9 0 R", ""),
        stream("0 g BT /F1 20 Tf 40 300 Td (Target page) Tj ET"),
        "<< /Type /Annot /Subtype /Link /Rect [30 150 150 180] /Border [0 0 0] "
        "/Dest [8 0 R /XYZ 0 400 0] >>",
        "<< /Type /Annot /Subtype /Link /Rect [160 150 290 180] /Border [0 0 0] "
        "/A << /S /URI /URI (https://example.invalid/read) >> >>",
    });
}

std::string pngOf(int width, int height, unsigned int rgb) {
    unsigned char* bytes = nullptr;
    size_t length = 0;
    EXPECT_EQ(0, qzfixture_make_png(width, height, rgb, &bytes, &length));
    // The helper hands over a malloc buffer, so the bytes are copied before it is freed.
    std::string out(reinterpret_cast<const char*>(bytes), length);
    free(bytes);
    return out;
}

namespace {

// A "Vm...:" figure of /proc/self/status, in KiB, or -1.
long statusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    const size_t length = std::strlen(key);
    std::string line;
    // The key holds its colon, so only the exact field matches. The number parse skips the blanks
    // before the figure and stops at the unit.
    while (std::getline(status, line))
        if (line.compare(0, length, key) == 0)
            return std::strtol(line.c_str() + length, nullptr, 10);
    return -1;
}

}  // namespace

long resetPeakResident() {
    // On Linux, writing 5 here resets the peak resident size. The temporary stream closes at the
    // end of the statement, so the write is done before the figure below is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKiB("VmRSS:");
}

long peakResidentKiB() {
    // VmHWM, unlike the rusage peak, starts again from what is resident when reset.
    const long peak = statusKiB("VmHWM:");
    if (peak >= 0)
        return peak;
    // The fallback is the peak of the whole process life, which the reset does not lower; Linux
    // gives it in KiB too.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string fileUrl(const std::string& path) {
    return dp::String::urlEncode(dp::String("file://" + path)).str();
}

dpio::Stream* TestClient::getResourceStreamForSubdocument(const dp::String& url,
                                                          const dp::String& subdocument,
                                                          unsigned int) {
    // Recorded before the decision, so requests are seen even when no user style is set and the
    // answer is null.
    styleRequests.emplace_back(url.str(), subdocument.str());
    if (userStyle.empty())
        return nullptr;
    return dpio::Stream::createDataStream(dp::String("text/css"), dp::Data(userStyle));
}

// Takes over the incoming stream. It is either passed back untouched or read, released and
// replaced by a new one holding the rewritten bytes, which is always typed as text/css.
dpio::Stream* TestClient::replaceResourceStream(const dp::String& url, dpio::Stream* stream) {
    replaced.push_back(url.str());
    if (!rewrite || !stream)
        return stream;
    std::string bytes;
    dpio::Stream::readAll(stream, bytes);
    stream->release();
    rewrite(url.str(), bytes);
    return dpio::Stream::createDataStream(dp::String("text/css"), dp::Data(bytes));
}

// Only kind 2 is counted and limited. With pollsAllowed at 3 the first three polls go on and the
// fourth stops; a negative value never stops, and 0 stops at the first. Of the other kinds only 0
// is refused.
bool TestClient::canContinueProcessing(int kind) {
    if (kind != 2)
        return kind != 0;
    ++polls;
    return pollsAllowed < 0 || polls <= pollsAllowed;
}

void TestClient::requestDocumentPassword() {
    ++passwordRequests;
    if (!passwords.empty() && document) {
        // Copied and taken off the list before it is handed over, so a further request made during
        // that call would get the next password. With none left the request is counted but not
        // answered.
        std::string next = passwords.front();
        passwords.erase(passwords.begin());
        document->setDocumentPassword(dp::String(next));
    }
}

// The order matters: the client needs its document pointer to answer a password request, and
// prepare must set passwords, styles or limits before setURL starts the loading.
void openBook(Opened& opened, const std::string& mime, const std::string& path,
              const std::function<void(TestClient&)>& prepare) {
    opened.document = dpdoc::Document::createDocument(&opened.client, dp::String(mime));
    ASSERT_NE(nullptr, opened.document);
    opened.client.document = opened.document;
    if (prepare)
        prepare(opened.client);
    opened.document->setURL(dp::String(fileUrl(path)));
}

std::string utf8(const dp::String& text) {
    return text.str();
}

std::vector<std::string> errorStrings(dpdoc::Document* document) {
    std::vector<std::string> out;
    dpdoc::ErrorList* list = document->getErrorList();
    // The list may be null, which gives an empty result. When there is one, it is released here
    // after its strings are copied.
    for (size_t i = 0; list && i < list->length(); ++i) out.push_back(utf8(list->item(i)));
    if (list)
        list->release();
    return out;
}

// Collects the starting position and the one after each fragment, so n fragments give n + 1
// carets. The walk ends at a null string; an empty fragment does not stop it. The refs keep the
// locations alive after the iterator is released.
std::vector<dp::ref<dpdoc::Location>> allCarets(dpdoc::Document* document) {
    std::vector<dp::ref<dpdoc::Location>> carets;
    dpdoc::ContentIterator* it = document->getContentIterator(1, document->getBeginning());
    if (!it)
        return carets;
    carets.push_back(it->getCurrentPosition());
    while (!it->next(0).isNull()) carets.push_back(it->getCurrentPosition());
    it->release();
    return carets;
}

}  // namespace kittest
