/*
 * Loads one EPUB or PDF from a local file URL and then answers questions about its text, outline,
 * metadata and pages. Setting the URL runs the whole load before returning: the file is opened
 * through the bridge, a password is asked for if needed, chapters or pages are counted, and the
 * result becomes the shared book. That pointer is the state the queries depend on: while it is
 * null they give null, zero, false or an empty string. Problems gather in one error list, fatal or
 * not, and the client hears of them through callbacks made while the kit lock is held.
 */
#include "MuDocument.h"

#include "MuRenderer.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace qzkit {
namespace {

// Read once per EPUB load under the kit lock, so a change affects only books loaded afterwards.
ReferenceLayout g_layout;

// MuPDF warnings beyond this many add nothing a reader of the error list needs.
constexpr size_t kMaxWarnings = 50;

// Decides by the text after the last dot, in lower case: "Styles/Main.CSS" gives text/css, while a
// name without a dot or with another extension gets the generic type.
const char* contentTypeOf(const std::string& path) {
    size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (ext == "css")
        return "text/css";
    if (ext == "opf")
        return "application/oebps-package+xml";
    return "application/octet-stream";
}

}  // namespace

void setReferenceLayoutForTesting(const ReferenceLayout& layout) {
    dp::KitLockGuard guard;
    g_layout = layout;
}

// A null client is swapped for the null client, so the rest of the class calls m_client without
// checking it.
MuDocument::MuDocument(dpdoc::DocumentClient* client, MuBook::Kind kind)
    : m_client(client), m_kind(kind) {
    if (!m_client)
        m_client = &nullClient();
}

dp::String MuDocument::memberUrl(const std::string& path) const {
    // As a URL: hrefs in the package are URL references, and the client compares with them.
    return dp::String(m_url + "/" + dp::String::urlEncode(dp::String(path)).str());
}

void MuDocument::addError(const std::string& error) {
    m_errors.push_back(error);
}

// Ends a load that cannot go on. The error is stored before the client is called, so a client that
// fetches the list from inside a callback already finds it. Callers return right after, leaving
// m_book null.
void MuDocument::fail(const std::string& error) {
    addError(error);
    m_client->reportDocumentError(dp::String(error));
    m_client->reportErrorListChange();
    m_client->reportLoadingState(dpdoc::LS_ERROR);
}

void MuDocument::setURL(const dp::String& url) {
    dp::KitLockGuard guard;
    // One document instance loads one book once.
    if (m_urlSet)
        return;
    // Set before the load runs, so a failed load also uses up the instance and a second URL is
    // ignored.
    m_urlSet = true;
    m_url = url.str();
    load();
}

void MuDocument::setDocumentPassword(const dp::String& password) {
    dp::KitLockGuard guard;
    // The flag, not the text, marks an answer, so an empty password counts as one that was
    // offered.
    m_passwordOffered = true;
    m_password = password.str();
}

// True when the document is open to reading. The client must call setDocumentPassword before
// requestDocumentPassword returns, or the asking stops. With no answer at all the error is
// F_PASSWORD_REQUIRED; two wrong answers and then none leave tries at 2 and give
// F_PASSWORD_INCORRECT, as do five wrong ones.
bool MuDocument::askForPassword(qzmu_doc* doc, std::string* error) {
    if (!qzmu_needs_password(doc))
        return true;
    int tries = 0;
    bool opened = false;
    while (tries < 5 && !opened) {
        // Cleared before each request, so an answer from the previous round, or a password set
        // before the load, is not taken for a new one.
        m_passwordOffered = false;
        m_client->requestDocumentPassword();
        if (!m_passwordOffered)
            break;
        ++tries;
        opened = qzmu_authenticate(doc, m_password.c_str()) != 0;
    }
    // The password is not kept once tried.
    std::fill(m_password.begin(), m_password.end(), '\0');
    m_password.clear();
    m_passwordOffered = false;
    if (!opened)
        *error = tries == 0 ? "F_PASSWORD_REQUIRED" : "F_PASSWORD_INCORRECT";
    return opened;
}

void MuDocument::load() {
    std::string path;
    if (!filePathFromUrl(m_url, path)) {
        fail("E_STREAM_ERROR only local file URLs can be opened");
        return;
    }
    if (qzmu_init() != 0) {
        fail(std::string("F_BAD_DOCUMENT ") + qzmu_error());
        return;
    }
    // The bridge keeps one warning list for all documents; clearing it here keeps an earlier
    // book's warnings out of this one's errors.
    qzmu_clear_warnings();
    const dp::BookLimits limits = dp::bookLimits();

    qzmu_doc* doc = nullptr;
    std::shared_ptr<const RebuiltArchive> archive;
    std::vector<EpubSpineItem> spine;
    if (m_kind == MuBook::Kind::Epub) {
        xmlInitParser();
        std::shared_ptr<const ByteSource> original;
        std::string error;
        if (!ByteSource::openFile(path, &original, &error)) {
            fail("E_STREAM_ERROR " + error);
            return;
        }
        EpubHooks hooks;
        // Lets the client swap a resource's bytes. The replacement is read into a separate string
        // and swapped in only after a full read, so a null stream or a failed read leaves the
        // original bytes as they were.
        hooks.replaceResource = [this](const std::string& name, std::string& bytes) {
            dpio::Stream* given =
                dpio::Stream::createDataStream(dp::String(contentTypeOf(name)), dp::Data(bytes));
            // The client owns the stream it is given and hands back the one to use.
            dpio::Stream* used = m_client->replaceResourceStream(memberUrl(name), given);
            if (!used)
                return;
            std::string replaced;
            if (dpio::Stream::readAll(used, replaced))
                bytes.swap(replaced);
            used->release();
        };
        // False when the client offers no user style sheet for this member or its stream cannot be
        // read.
        hooks.userStyle = [this](const std::string& name, std::string& css) {
            dpio::Stream* stream = m_client->getResourceStreamForSubdocument(
                dp::String("res:///userStyle.css"), memberUrl(name), dpio::SC_SYNCHRONOUS);
            if (!stream)
                return false;
            bool ok = dpio::Stream::readAll(stream, css);
            stream->release();
            return ok;
        };
        PreparedEpub prepared;
        if (!prepareEpub(original, hooks, limits, &prepared, &error)) {
            fail(error);
            return;
        }
        for (const std::string& warning : prepared.warnings) addError(warning);
        m_metadata = std::move(prepared.metadata);
        spine = std::move(prepared.spine);
        // The bridge reads from the archive's pieces and descriptor until the document is closed,
        // so the archive must outlive doc. The early returns below close doc while this pointer
        // still holds it, and on success both go to the book.
        archive = std::move(prepared.archive);
        if (qzmu_open_pieces("application/epub+zip", archive->pieces().data(),
                             archive->pieces().size(), archive->descriptor(), &doc) != 0) {
            fail(std::string("F_BAD_DOCUMENT ") + qzmu_error());
            return;
        }
    } else {
        // Opened only to learn errno: a missing or unreadable file is reported as E_STREAM_ERROR
        // with the system's reason, while a file that MuPDF rejects becomes F_BAD_DOCUMENT.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fail(std::string("E_STREAM_ERROR ") + strerror(errno));
            return;
        }
        ::close(fd);
        if (qzmu_open_file(path.c_str(), &doc) != 0) {
            fail(std::string("F_BAD_DOCUMENT ") + qzmu_error());
            return;
        }
    }

    std::string error;
    // From here until the book takes doc over, each early return has to close it.
    if (!askForPassword(doc, &error)) {
        qzmu_close(doc);
        fail(error);
        return;
    }

    int chapters = 0;
    bool counted;
    if (m_kind == MuBook::Kind::Epub) {
        // The count runs only if the layout succeeded, so qzmu_error still holds the layout's
        // message when that is what failed.
        counted = qzmu_layout(doc, g_layout.width, g_layout.height, g_layout.em) == 0 &&
                  qzmu_count_chapters(doc, &chapters) == 0;
        if (counted && static_cast<size_t>(chapters) != spine.size()) {
            addError("W_PKG_SPINE_MISMATCH " + std::to_string(spine.size()) + " spine items, " +
                     std::to_string(chapters) + " chapters");
            // Keeps one spine item per chapter: with 12 items and 10 chapters the last two are
            // dropped, with 10 items and 12 chapters two items with empty paths are added.
            spine.resize(static_cast<size_t>(chapters), EpubSpineItem{std::string(), 0});
        }
    } else {
        int flags = 0;
        // For a PDF, chapters receives the number of pages. The limit is unsigned but the bridge
        // takes an int, so a limit of 4,000,000,000 is passed as 2,147,483,647 rather than turning
        // negative.
        const int tree = qzmu_pdf_page_tree(
            doc, static_cast<int>(std::min<uint32_t>(limits.maxPdfPages, INT32_MAX)), &chapters,
            &flags);
        if (tree == 1) {
            qzmu_close(doc);
            fail("F_BOOK_LIMIT maxPdfPages the page tree holds more than " +
                 std::to_string(limits.maxPdfPages) + " pages");
            return;
        }
        counted = tree == 0;
        if (flags & QZMU_PAGES_RECOUNTED)
            addError("W_PDF_PAGE_COUNT the page tree holds " + std::to_string(chapters) +
                     " pages, not the number its root gives");
        if (flags & QZMU_PAGES_UNBALANCED)
            addError("W_PDF_PAGE_TREE the page tree is malformed; its wide nodes are walked");
    }
    if (!counted || chapters <= 0) {
        // A file MuPDF repaired down to nothing is no book of 0 pages.
        std::string message = counted ? std::string("E_NO_PAGES the document has no pages")
                                      : std::string("F_BAD_DOCUMENT ") + qzmu_error();
        // The message is built before this call, so nothing done while closing can change the
        // error text it quotes.
        qzmu_close(doc);
        // Runs before fail, so MuPDF's warnings are already in the list when the client is told
        // that it changed.
        addWarnings();
        fail(message);
        return;
    }
    // Setting m_book is what makes the queries start to answer, so it happens before LS_COMPLETE
    // is reported.
    m_book = std::make_shared<MuBook>(m_kind, doc, archive, std::move(spine),
                                      static_cast<uint32_t>(chapters));
    for (const std::string& warning : m_book->loadPageLabels(limits.maxPageLabels))
        addError(warning);
    // Comes after the page labels are read, so warnings MuPDF raised during that step are
    // included.
    addWarnings();
    if (!m_errors.empty())
        m_client->reportErrorListChange();
    m_client->reportLoadingState(dpdoc::LS_COMPLETE);
}

// Takes the first 50 and discards the rest: 80 warnings add 50 errors, and the bridge's list is
// empty afterwards.
void MuDocument::addWarnings() {
    size_t warnings = qzmu_warning_count();
    for (size_t i = 0; i < warnings && i < kMaxWarnings; ++i) {
        addError(std::string("W_MUPDF ") + qzmu_warning(i));
    }
    qzmu_clear_warnings();
}

// Does not ask for a book, because the list matters most after a load that failed.
dpdoc::ErrorList* MuDocument::getErrorList() {
    dp::KitLockGuard guard;
    return handOut(new StringList(m_errors));
}

// Values from the EPUB package come first, and MuPDF's own metadata stands in only at index 0.
// With two DC.creator values, indexes 0 and 1 return them and index 2 gives null; with none, index
// 0 looks up info:Author. m_metadata stays empty for a PDF, so its values all come from the
// lookup. An empty value counts as absent.
dpdoc::MetadataItem* MuDocument::getMetadata(const dp::String& name, int index) {
    dp::KitLockGuard guard;
    if (!m_book || index < 0)
        return nullptr;
    std::string value;
    auto it = m_metadata.find(name.str());
    if (it != m_metadata.end() && static_cast<size_t>(index) < it->second.size()) {
        value = it->second[static_cast<size_t>(index)];
    } else if (index == 0) {
        const char* key = nullptr;
        if (name.str() == "DC.title")
            key = "info:Title";
        if (name.str() == "DC.creator")
            key = "info:Author";
        if (name.str() == "DC.subject" && m_kind == MuBook::Kind::Pdf)
            key = "info:Subject";
        char buffer[4096];
        if (key && qzmu_lookup_metadata(m_book->muDocument(), key, buffer, sizeof buffer) > 0) {
            value = buffer;
        }
    }
    if (value.empty())
        return nullptr;
    return handOut(new ValueItem(value));
}

dpdoc::TOCItem* MuDocument::getTocRoot() {
    dp::KitLockGuard guard;
    if (!m_book)
        return nullptr;
    std::shared_ptr<TocNode> root = m_book->tocRoot();
    // Taken after tocRoot has run, so warnings from building the outline reach the error list only
    // once the outline is asked for.
    for (std::string& warning : m_book->takeTocWarnings()) addError(warning);
    return handOut(new TocItem(m_book, std::move(root)));
}

double MuDocument::getPageCount() {
    dp::KitLockGuard guard;
    return m_book ? m_book->pageCount() : 0.0;
}

dp::String MuDocument::getPageName(double pagePosition) {
    dp::KitLockGuard guard;
    if (!m_book)
        return dp::String();
    return dp::String(m_book->pageName(pagePosition));
}

dp::ref<dpdoc::Location> MuDocument::getLocationFromBookmark(const dp::String& bookmark) {
    dp::KitLockGuard guard;
    Canonical position;
    if (!m_book || bookmark.isEmpty() || !m_book->positionFromBookmark(bookmark.str(), &position)) {
        return nullptr;
    }
    return makeLocation(m_book, position);
}

// Takes no lock itself; the call it forwards to does.
dp::ref<dpdoc::Location> MuDocument::getLocationFromPagePosition(double pagePosition) {
    return getLocationFromPagePositionEx(dpdoc::PagePosition{pagePosition, 0, 0});
}

dp::ref<dpdoc::Location> MuDocument::getLocationFromPagePositionEx(
    const dpdoc::PagePosition& position) {
    dp::KitLockGuard guard;
    Canonical found;
    if (!m_book || !m_book->positionFromPage(position, &found))
        return nullptr;
    return makeLocation(m_book, found);
}

bool MuDocument::findText(const dp::ref<dpdoc::Location>& start,
                          const dp::ref<dpdoc::Location>& end, unsigned int flags,
                          const dp::String& text, dpdoc::Range* result) {
    dp::KitLockGuard guard;
    if (!m_book)
        return false;
    // The lambda lets the client be asked during a search whether to continue; the kit lock stays
    // held throughout.
    return TextQueries::findText(m_book, start, end, flags, text, result, [this] {
        return m_client->canContinueProcessing(dpdoc::PK_SEARCH);
    });
}

dp::String MuDocument::getText(const dp::ref<dpdoc::Location>& start,
                               const dp::ref<dpdoc::Location>& end) {
    dp::KitLockGuard guard;
    if (!m_book)
        return dp::String();
    return TextQueries::getText(m_book, start, end);
}

dpdoc::ContentIterator* MuDocument::getContentIterator(int variety,
                                                       const dp::ref<dpdoc::Location>& start) {
    dp::KitLockGuard guard;
    // Text is the one variety offered; a request for another gives null, just as before loading.
    if (!m_book || variety != dpdoc::CV_TEXT)
        return nullptr;
    return TextQueries::iterator(m_book, start);
}

dp::ref<dpdoc::Location> MuDocument::getBeginning() {
    dp::KitLockGuard guard;
    if (!m_book || m_book->chapterCount() == 0)
        return nullptr;
    return makeLocation(m_book, m_book->beginning());
}

dp::ref<dpdoc::Location> MuDocument::getEnd() {
    dp::KitLockGuard guard;
    if (!m_book || m_book->chapterCount() == 0)
        return nullptr;
    return makeLocation(m_book, m_book->end());
}

dpdoc::Renderer* MuDocument::createRenderer(dpdoc::RendererClient* client) {
    dp::KitLockGuard guard;
    if (!m_book)
        return nullptr;
    std::string error;
    MuRenderer* renderer = MuRenderer::create(m_book, client, &error);
    if (!renderer) {
        // Unlike fail, this reports no LS_ERROR: the book stays loaded and its other queries keep
        // working.
        addError(error);
        m_client->reportErrorListChange();
        return nullptr;
    }
    return handOut(renderer);
}

}  // namespace qzkit

void dp::documentRegisterEPUB() {
    // The factory only constructs the document with its kind fixed; no file is touched until
    // setURL is called.
    qzkit::registerDocumentFactory("application/epub+zip", [](dpdoc::DocumentClient* client) {
        return qzkit::handOut(new qzkit::MuDocument(client, qzkit::MuBook::Kind::Epub));
    });
}

void dp::documentRegisterPDF() {
    qzkit::registerDocumentFactory("application/pdf", [](dpdoc::DocumentClient* client) {
        return qzkit::handOut(new qzkit::MuDocument(client, qzkit::MuBook::Kind::Pdf));
    });
}
