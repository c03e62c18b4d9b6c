// Test books made inside the tests, and a recording document client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Kit.h"
#include "RendererFixtures.h"

namespace kittest {

struct EpubFile {
    std::string path;  // archive path
    std::string bytes;
};

// An entry written as given, for hostile archives: deflated bytes listed with any size and
// checksum.
struct RawEntry {
    std::string path;  // archive path
    std::string deflated;
    uint64_t listedSize;
    uint32_t crc;
};

// A raw deflate stream of `size` zero bytes (about a thousandth of that on disk) and its true
// size and checksum.
RawEntry zeroBomb(const std::string& path, uint64_t size);

struct EpubSpec {
    // Spine documents: path relative to OEBPS/ and the whole XHTML text.
    std::vector<EpubFile> chapters;
    // More files (paths relative to the archive root).
    std::vector<EpubFile> extra;
    // NCX entries: (title, src relative to OEBPS/); empty: no NCX.
    std::vector<std::pair<std::string, std::string>> toc;
    // Manifest hrefs to list in the spine instead of the chapters' own paths.
    std::vector<std::string> spineHrefs;
    std::string title = "The Test Book";
    std::string creator = "A. Writer";
    bool withContainer = true;    // false: no META-INF/container.xml
    std::string spineAttributes;  // more attributes of the spine element
    std::vector<std::pair<std::string, std::string>> manifestItems;  // more (id, href)
    // More (id, href) listed ahead of the chapters' items.
    std::vector<std::pair<std::string, std::string>> leadingManifestItems;
    std::vector<RawEntry> raw;  // more entries, written as they are
};

// Writes the EPUB into dir and answers its path.
std::string writeEpub(const std::string& dir, const std::string& name, const EpubSpec& recipe);

// An XHTML document with the given body markup.
std::string xhtml(const std::string& title, const std::string& body);

// The standard test book: three chapters with soft hyphens, long hyphenated compounds, an
// anchor ("s2"), an apostrophe, letters next to digits, a number, a no-break space and
// brackets (which count as letters: "[x]" is one unit).
EpubSpec standardBook();
// A book of long chapters ("Text/c<C>.xhtml") whose contents name each section by its id
// ("c<C>s<S>", headed "Heading c<C>s<S>"); every paragraph has an id too ("c<C>s<S>p<K>", its
// text beginning "Words of c<C>s<S>, paragraph <K>").
EpubSpec sectionedBook(int chapters, int sections, int paragraphs);

struct PdfSpec {
    std::vector<std::string> pages;  // lines separated by '\n', Latin-1 letters allowed (UTF-8)
    struct Label {
        int start;
        char style;
        std::string prefix;
        int first;
    };
    std::vector<Label> labels;
    std::vector<std::pair<std::string, std::string>> outline;  // (title, "#page=N")
    std::string password;                                      // non-empty: encrypted
};
std::string writePdf(const std::string& dir, const std::string& name, const PdfSpec& recipe);

// A PDF written as text: objects numbered from 1 in order (the first is the catalog), with a
// cross-reference table.
std::string literalPdf(const std::vector<std::string>& objects);
// The objects of a PDF of `pages` pages of 200 x 200 points, page k saying "Page k+1": the
// catalog (with `catalogExtra` inside its dictionary), the page tree, the font, then a page and
// its contents per page. Objects added after them are numbered from 4 + 2 * pages.
std::vector<std::string> textPdfObjects(int pages, const std::string& catalogExtra);

// A PDF of `pages` pages of 200 x 200 points, each saying "word" through one shared contents
// stream. With fanout 0 the page tree is one flat node holding every page; otherwise inner nodes
// of at most `fanout` kids each, the root included. `rootCount` replaces the root's /Count when
// not negative.
std::string pageTreePdf(int pages, int fanout, long long rootCount = -1);

// A three-page PDF for the renderer, 300 x 400 points a page:
// - page 1: a blue square (30..90, 40..100 in page space, y down), a red bar (200..250,
//   330..360), "Known word" in 20-point Helvetica with its baseline at y 200 from x 40, and two
//   links: to page 3 over (30..150, 220..250) and to "https://example.invalid/read" over
//   (160..290, 220..250);
// - page 2: turned a quarter clockwise (/Rotate 90), so 400 x 300, with a green bar that lies
//   at (100..180, 20..60) in its page space, and "Turned page";
// - page 3: "Target page".
std::string rendererPdf();
// A PNG of one colour.
std::string pngOf(int width, int height, unsigned int rgb);

// The process's peak resident memory since the last resetPeakResident(), in KiB. The reset
// returns what is resident then, so that a test measures its own growth, not what earlier tests
// of the same process left behind.
long resetPeakResident();
long peakResidentKiB();

std::string fileUrl(const std::string& path);

// Records what the kit asks and answers from a script.
class TestClient : public dpdoc::DefaultDocumentClient {
  public:
    dpio::Stream* getResourceStreamForSubdocument(const dp::String& url,
                                                  const dp::String& subdocument,
                                                  unsigned int capabilities) override;
    dpio::Stream* replaceResourceStream(const dp::String& url, dpio::Stream* stream) override;
    bool canContinueProcessing(int kind) override;
    void reportLoadingState(int state) override { states.push_back(state); }
    void reportDocumentError(const dp::String& error) override { errors.push_back(error.str()); }
    void requestDocumentPassword() override;

    dpdoc::Document* document = nullptr;  // where offered passwords go
    std::vector<std::string> passwords;   // offered in turn; then nothing
    int passwordRequests = 0;
    std::vector<int> states;
    std::vector<std::string> errors;
    std::vector<std::string> replaced;                               // URLs
    std::vector<std::pair<std::string, std::string>> styleRequests;  // (URL, subdocument URL)
    std::string userStyle;                                           // empty: no user style sheet
    std::function<void(const std::string& url, std::string& bytes)> rewrite;
    int pollsAllowed = -1;  // canContinueProcessing(2) answers true this often; -1: always
    int polls = 0;
};

// A loaded document (or the failed one) with its client.
struct Opened {
    TestClient client;
    dpdoc::Document* document = nullptr;
    ~Opened() {
        if (document)
            document->release();
    }
    bool loaded() const { return !client.states.empty() && client.states.back() == 2; }
};

// Creates and loads a document; the client may be scripted through prepare.
void openBook(Opened& opened, const std::string& mime, const std::string& path,
              const std::function<void(TestClient&)>& prepare = nullptr);

std::string utf8(const dp::String& text);
// The document's error strings.
std::vector<std::string> errorStrings(dpdoc::Document* document);
// Every caret in reading order, by walking with next(0) from the beginning.
std::vector<dp::ref<dpdoc::Location>> allCarets(dpdoc::Document* document);

}  // namespace kittest
