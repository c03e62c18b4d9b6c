// Writes a library of generated EPUB books for the indexer's benchmarks: books of real text (the
// paragraphs of the text files given, in an order of their own per book), of sizes from 20 KB
// to 20 MB of text, most of them small (20 KB times 1000 to the power u squared, u uniform), the
// first one the largest; each with a title and a word of its own, so that no two are alike.
//
// Usage: qzx_make_books OUT COUNT SEED TEXT...   (the books are OUT/book-NNNN.epub)
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double kSmallest = 20e3;
constexpr double kLargest = 20e6;
// This counts the paragraphs with their tags and escapes, and main tests it before adding one. A
// paragraph longer than this is never split and gets a chapter to itself.
constexpr size_t kChapterBytes = 64 * 1024;

// Makes text fit for element content in a single pass, so the ampersand of an entity just written
// is not escaped again: "a<b" becomes "a&lt;b". Bytes from 0x80 up pass through unchanged, which
// keeps UTF-8 sequences whole, while carriage returns are dropped.
std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                // Control characters have no place in XML text.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t')
                    out += c;
        }
    }
    return out;
}

bool add(zipFile zip, const std::string& name, const std::string& bytes, bool stored) {
    // Left at zero, so the time of the run does not get into the archive.
    zip_fileinfo info{};
    if (zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                            stored ? 0 : Z_DEFLATED, stored ? 0 : Z_DEFAULT_COMPRESSION) != ZIP_OK)
        return false;
    const bool written =
        zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())) == ZIP_OK;
    // The close comes first in the expression, so that an entry once opened is closed even when
    // writing its bytes failed.
    return zipCloseFileInZip(zip) == ZIP_OK && written;
}

// The title is escaped here but the body goes in as it is, so the caller has to pass finished
// markup. main escapes the paragraphs before wrapping them in p tags.
std::string xhtml(const std::string& title, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" +
           escaped(title) + "</title></head><body><h1>" + escaped(title) + "</h1>\n" + body +
           "</body></html>\n";
}

bool writeBook(const std::string& path, const std::string& title,
               const std::vector<std::string>& chapters) {
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        return false;
    // An EPUB container needs this entry first in the archive and uncompressed, so that the type
    // can be read at a fixed place. The other entries are deflated.
    bool ok = add(zip, "mimetype", "application/epub+zip", true);
    ok = ok && add(zip, "META-INF/container.xml",
                   "<?xml version=\"1.0\"?>\n<container version=\"1.0\" "
                   "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
                   "<rootfile full-path=\"OEBPS/content.opf\" "
                   "media-type=\"application/oebps-package+xml\"/></rootfiles></container>\n",
                   false);
    // These three grow in the same loop as the chapters are written, which keeps their ids in
    // step: chapter 0 is item c0, file c0.xhtml, navPoint n0 and playOrder 1.
    std::string manifest, spine, nav;
    for (size_t c = 0; c < chapters.size(); ++c) {
        const std::string id = "c" + std::to_string(c);
        manifest += "<item id=\"" + id + "\" href=\"" + id +
                    ".xhtml\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"" + id + "\"/>";
        nav += "<navPoint id=\"n" + std::to_string(c) + "\" playOrder=\"" + std::to_string(c + 1) +
               "\"><navLabel><text>Chapter " + std::to_string(c + 1) +
               "</text></navLabel><content src=\"" + id + ".xhtml\"/></navPoint>";
        ok = ok && add(zip, "OEBPS/" + id + ".xhtml",
                       xhtml("Chapter " + std::to_string(c + 1), chapters[c]), false);
    }
    // The package can only be written once the loop has completed the manifest and the spine. Its
    // path has to match the full-path in container.xml, and the title doubles as the identifier,
    // which is unique because it holds the book's number.
    ok = ok &&
         add(zip, "OEBPS/content.opf",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package version=\"2.0\" "
             "xmlns=\"http://www.idpf.org/2007/opf\" unique-identifier=\"id\"><metadata "
             "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" +
                 escaped(title) + "</dc:title><dc:identifier id=\"id\">" + escaped(title) +
                 "</dc:identifier><dc:language>en</dc:language></metadata><manifest>" + manifest +
                 "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>"
                 "</manifest><spine toc=\"ncx\">" +
                 spine + "</spine></package>\n",
             false);
    ok = ok && add(zip, "OEBPS/toc.ncx",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ncx "
                   "xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\"><head/>"
                   "<docTitle><text>" +
                       escaped(title) + "</text></docTitle><navMap>" + nav + "</navMap></ncx>\n",
                   false);
    // The archive is closed whatever happened before, since after a failed entry the later ones
    // are skipped but the handle is still open.
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: qzx_make_books OUT COUNT SEED TEXT...\n");
        return 2;
    }
    const std::string out = argv[1];
    // atoi gives 0 for text that is no number, so such a COUNT, like a negative one, makes one
    // book.
    const int count = std::max(1, std::atoi(argv[2]));
    // One generator serves sizes and paragraphs in turn, so a book depends on the draws of those
    // before it but not on COUNT: with the same seed and texts, a larger COUNT only adds books at
    // the end.
    std::mt19937_64 random(std::strtoull(argv[3], nullptr, 10));
    std::vector<std::string> paragraphs;
    for (int i = 4; i < argc; ++i) {
        // A file that cannot be opened gives an empty string and so no paragraphs; the run only
        // stops if none of the files has text.
        std::ifstream in(argv[i], std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string all = text.str();
        // Paragraphs: runs of lines between blank lines and page breaks.
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find("\n\n", at);
            const size_t feed = all.find('\f', at);
            if (feed != std::string::npos && (end == std::string::npos || feed < end))
                end = feed;
            // This must be settled before the step below: npos plus one wraps to 0 and would start
            // the file over without end.
            if (end == std::string::npos)
                end = all.size();
            std::string paragraph = all.substr(at, end - at);
            std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
            // Blank pieces arise from three or more newlines in a row. Without them each pick adds
            // at least one byte, so the filling loop below comes to an end.
            if (paragraph.find_first_not_of(" \t\r\f") != std::string::npos)
                paragraphs.push_back(paragraph);
            // Skips one character, which is all of a page break but only half of a blank line. In
            // "ab\n\ncd" the next paragraph starts at the second newline and becomes " cd".
            at = end + 1;
        }
    }
    // The upper bound of pick is size() - 1, which would wrap around on an empty list.
    if (paragraphs.empty()) {
        std::fprintf(stderr, "no text in the files given\n");
        return 1;
    }
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::uniform_int_distribution<size_t> pick(0, paragraphs.size() - 1);
    for (int b = 0; b < count; ++b) {
        const double u = uniform(random);
        // Squaring u pulls sizes down: u = 0.5 gives 20e3 times 1000 to the power 0.25, about 112
        // KB, so half of the books after the first are expected below that.
        const double size = b == 0 ? kLargest : kSmallest * std::pow(kLargest / kSmallest, u * u);
        const std::string title = "Generated book " + std::to_string(b);
        const std::string word = "zyxwv" + std::to_string(b);
        std::vector<std::string> chapters(1);
        double made = 0;
        // A book ends with the paragraph that reaches the size, so it may run over by part of one.
        // The count is of the text before escaping and without tags, but includes the book's own
        // word.
        while (made < size) {
            std::string paragraph = paragraphs[pick(random)];
            if (chapters.size() == 1 && chapters[0].empty())
                paragraph = word + " " + paragraph;
            const std::string piece = "<p>" + escaped(paragraph) + "</p>\n";
            if (chapters.back().size() + piece.size() > kChapterBytes)
                chapters.emplace_back();
            chapters.back() += piece;
            made += static_cast<double>(paragraph.size());
        }
        char name[32];
        // Four digits are a minimum, not a limit: book 10000 gets five. The leading slash joins
        // the name to OUT and is skipped when the name is printed.
        std::snprintf(name, sizeof name, "/book-%04d.epub", b);
        if (!writeBook(out + name, title, chapters)) {
            std::fprintf(stderr, "cannot write %s%s\n", out.c_str(), name);
            return 1;
        }
        std::printf("%s %.0f\n", name + 1, made);
    }
    return 0;
}
