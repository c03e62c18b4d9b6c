// The document kit: the interfaces through which the glue, the reader, the indexer and the
// platform layer open, read, search and paint books. Two implementations stand behind them:
// the MuPDF kit (target qzkit) and the scripted fake kit for tests (target qzkit_fake). Both sit
// on the kit core (qzkit_core), which holds the concrete types of this header (strings, data,
// streams, partitions, providers, the kit lock).
//
// Every public entry of a kit object takes the kit lock (dp::kitLock), which is recursive.
// Client callbacks run on the calling thread, inside the call, with the lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dp {

class Data;

// UTF-8 text. A null string is distinct from an empty one: callers test isNull() where the
// difference matters (a null URL, no answer).
class String {
  public:
    String();                  // null
    String(const char* utf8);  // NOLINT: null pointer gives a null string
    String(const char* utf8, size_t length);
    explicit String(const std::string& utf8);

    bool isNull() const { return !m_text; }
    bool isEmpty() const { return !m_text || m_text->empty(); }
    size_t length() const { return m_text ? m_text->size() : 0; }
    // The bytes, NUL-terminated; "" for a null string.
    const char* utf8() const { return m_text ? m_text->c_str() : ""; }
    std::string str() const { return m_text ? *m_text : std::string(); }

    bool operator==(const String& other) const;
    bool operator!=(const String& other) const { return !(*this == other); }

    // Percent-encodes the bytes a URL may not hold; "://" and path slashes stay readable.
    static String urlEncode(const String& text);
    // Decodes %XX sequences (a '+' stays a '+'); null for a null text.
    static Data urlDecode(const String& text);

  private:
    std::shared_ptr<const std::string> m_text;
};

// Immutable bytes shared by reference: copies share the same bytes.
class Data {
  public:
    Data();                                           // null
    Data(const unsigned char* bytes, size_t length);  // copies the bytes
    explicit Data(const std::string& bytes);

    bool isNull() const { return m_bytes == nullptr; }
    const unsigned char* data() const { return m_bytes; }
    size_t length() const { return m_length; }
    std::string str() const;

  protected:
    std::shared_ptr<const void> m_owner;
    const unsigned char* m_bytes;
    size_t m_length;
};

// A view of caller memory, without a copy. The caller keeps the bytes alive while the view (or
// any copy of it) is used.
class TransientData : public Data {
  public:
    TransientData(const unsigned char* bytes, size_t length);
};

// Counted reference to a kit object with addRef() and release(). Making one from a raw pointer
// adds a reference; the implicit conversion to T* keeps null tests and pointer comparisons
// natural.
template <class T>
class ref {
  public:
    ref() : m_p(nullptr) {}
    ref(std::nullptr_t) : m_p(nullptr) {}  // NOLINT
    ref(T* p) : m_p(p) {                   // NOLINT
        if (m_p)
            m_p->addRef();
    }
    ref(const ref& other) : m_p(other.m_p) {
        if (m_p)
            m_p->addRef();
    }
    ref(ref&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    template <class U>
    ref(const ref<U>& other) : m_p(other.get()) {  // NOLINT
        if (m_p)
            m_p->addRef();
    }
    ~ref() {
        if (m_p)
            m_p->release();
    }
    ref& operator=(const ref& other) {
        ref copy(other);
        swap(copy);
        return *this;
    }
    ref& operator=(ref&& other) noexcept {
        ref moved(std::move(other));
        swap(moved);
        return *this;
    }
    ref& operator=(T* p) {
        ref copy(p);
        swap(copy);
        return *this;
    }
    ref& operator=(std::nullptr_t) {
        ref none;
        swap(none);
        return *this;
    }

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    operator T*() const { return m_p; }  // NOLINT

    void swap(ref& other) noexcept {
        T* p = m_p;
        m_p = other.m_p;
        other.m_p = p;
    }

  private:
    T* m_p;
};

// Kit start-up: 0 on success. Safe to call more than once.
int platformInit(unsigned int flags);
// Registers the MuPDF EPUB and PDF document types (qzkit).
void documentRegisterEPUB();
void documentRegisterPDF();
// Installs the crypto provider over OpenSSL (dpcrypt::CryptProvider::getProvider).
void cryptRegisterOpenSSL();

// Bounds on what the kit reads from a book, so that a hostile or damaged file is refused with an
// "F_BOOK_LIMIT <name> ..." error string (naming the bound) instead of taking the process's
// memory, stack or time. Every real book passes the defaults.
struct BookLimits {
    uint64_t maxArchiveEntries = 50000;            // entries of an EPUB archive
    uint64_t maxEntryBytes = uint64_t(256) << 20;  // one archive entry, inflated
    uint64_t maxTotalBytes = uint64_t(1) << 30;    // all entries of an archive, inflated
    // Inflated to stored size, for entries that inflate to more than a mebibyte.
    uint64_t maxCompressionRatio = 100;
    uint32_t maxElementDepth = 256;   // element nesting of the XML and XHTML files MuPDF parses
    uint32_t maxPageLabels = 100000;  // ranges read from a PDF page-label tree
    uint32_t maxPdfPages = 1000000;   // pages of a PDF's page tree
    // An EPUB package's spine itemrefs and manifest items. MuPDF looks each itemref up with a
    // walk of the manifest, so opening costs spine x manifest steps under the kit lock.
    uint32_t maxSpineItems = 4096;
    uint32_t maxManifestItems = 50000;
};
BookLimits bookLimits();
// Applies to books opened afterwards.
void setBookLimits(const BookLimits& limits);

// The one recursive lock around the kit. A process hands in its own (the glue's global critical
// section) before it starts using the kit, so that glue and kit share a single lock.
class KitLock {
  public:
    virtual ~KitLock() {}
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual bool tryLock() = 0;
};
KitLock& kitLock();
// Null restores the kit's built-in recursive mutex. Not to be called while the lock is held.
void setKitLock(KitLock* lock);

class KitLockGuard {
  public:
    KitLockGuard() : m_lock(kitLock()) { m_lock.lock(); }
    ~KitLockGuard() { m_lock.unlock(); }
    KitLockGuard(const KitLockGuard&) = delete;
    KitLockGuard& operator=(const KitLockGuard&) = delete;

  private:
    KitLock& m_lock;
};

}  // namespace dp

namespace dpio {

class Stream;

// Receives what a stream delivers. Streams call it synchronously, inside requestInfo and
// requestBytes.
class StreamClient {
  public:
    virtual ~StreamClient() {}
    virtual void propertyReady(const dp::String& name, const dp::String& value) = 0;
    virtual void totalLengthReady(size_t length) = 0;
    virtual void propertiesReady() = 0;
    virtual void bytesReady(size_t offset, const dp::Data& data, bool eof) = 0;
    virtual void reportError(const dp::String& error) = 0;
};

enum StreamCapabilities { SC_SYNCHRONOUS = 1, SC_BYTE_RANGE = 2 };

// A source of bytes. requestBytes(offset, length) with a length past the end (SIZE_MAX,
// 0xFFFFFFFF) asks for everything from offset.
class Stream {
  public:
    virtual ~Stream() {}
    virtual int getInterfaceID() { return 30; }
    virtual void* getOptionalInterface(const char* /*name*/) { return nullptr; }
    virtual void release() = 0;
    virtual void setStreamClient(StreamClient* client) = 0;
    virtual unsigned int getCapabilities() = 0;
    virtual void requestInfo() = 0;
    virtual void requestBytes(size_t offset, size_t length) = 0;
    virtual void reportWriteError(const dp::String& error) = 0;

    // An in-memory stream of the given bytes; it reports the content type as the property
    // "Content-Type". Released by the caller.
    static Stream* createDataStream(const dp::String& contentType, const dp::Data& data,
                                    StreamClient* client = nullptr);
    // A stream of the bytes of a "data:" URL (base64 or percent-encoded); null when the URL is
    // not one.
    static Stream* createDataURLStream(const dp::String& url, StreamClient* client = nullptr);

    // Reads a whole stream synchronously into bytes; false when it reported an error.
    static bool readAll(Stream* stream, std::string& bytes, std::string* contentType = nullptr);
};

// A place streams come from, chosen by URL. The kit serves "file:///" URLs only.
class Partition {
  public:
    virtual ~Partition() {}
    virtual Stream* readFile(const dp::String& url, StreamClient* client,
                             unsigned int capabilities) = 0;
    static Partition* findPartitionForURL(const dp::String& url);
};

}  // namespace dpio

namespace dputils {

// A stream whose release may come from inside one of its own callbacks: the deletion waits until
// the outermost guarded call has returned.
class GuardedStream : public dpio::Stream {
  public:
    void release() override {
        if (m_guardCount > 0) {
            m_deleteRequested = true;
        } else {
            deleteThis();
        }
    }

  protected:
    virtual void deleteThis() = 0;

    class Guard {
      public:
        explicit Guard(GuardedStream* stream) : m_stream(stream) { ++m_stream->m_guardCount; }
        ~Guard() {
            if (--m_stream->m_guardCount == 0 && m_stream->m_deleteRequested) {
                m_stream->deleteThis();
            }
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        GuardedStream* m_stream;
    };

  private:
    int m_guardCount = 0;
    bool m_deleteRequested = false;
};

}  // namespace dputils

namespace dpres {

// Serves the kit's own resources. The process installs one; the kit never deletes it.
class ResourceProvider {
  public:
    virtual ~ResourceProvider() {}
    virtual dpio::Stream* getResourceStream(const dp::String& url, unsigned int capabilities) = 0;
    static void setProvider(ResourceProvider* provider);
    static ResourceProvider* getProvider();
};

}  // namespace dpres

namespace dpnet {

// Opens network streams for remote resources. The process installs one; the kit never deletes
// it. The MuPDF kit reads local files only and never calls it.
class NetProvider {
  public:
    virtual ~NetProvider() {}
    virtual int getInterfaceID() { return 31; }
    virtual void* getOptionalInterface(const char* /*name*/) { return nullptr; }
    virtual dpio::Stream* open(const dp::String& method, const dp::String& url,
                               dpio::StreamClient* client, unsigned int capabilities,
                               dpio::Stream* body) = 0;
    static void setProvider(NetProvider* provider);
    static NetProvider* getProvider();
};

}  // namespace dpnet

namespace dpcrypt {

class Hash {
  public:
    virtual ~Hash() {}
    virtual void update(const dp::Data& bytes) = 0;
    virtual dp::Data finalize() = 0;
    virtual void release() = 0;
};

enum HashKind { HASH_SHA1 = 0 };

class CryptProvider {
  public:
    virtual ~CryptProvider() {}
    // A new hash of the kind (HASH_SHA1); null for other kinds.
    virtual Hash* createHash(int kind) = 0;
    // Null until dp::cryptRegisterOpenSSL.
    static CryptProvider* getProvider();
};

}  // namespace dpcrypt

namespace dpdoc {

class Location;
class Renderer;
class RendererClient;

// Position in page units: trunc(p) is the 0-based page; sp1 and sp2 refine it. Ordered by p,
// sp1, sp2. Stored raw (24 bytes) by the index files.
struct PagePosition {
    double p;
    uint64_t sp1;
    uint64_t sp2;
};
static_assert(sizeof(PagePosition) == 24, "stored raw in index files");

// x' = a*x + c*y + e, y' = b*x + d*y + f.
struct Matrix {
    double a = 1.0, b = 0.0, c = 0.0, d = 1.0, e = 0.0, f = 0.0;
};

struct Rectangle {
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
};

struct PageDecoration {
    double pageGap = 0.0;
    double borderWidth = 0.0;
    double shadowWidth = 0.0;
    double shadowOffset = 0.0;
    uint32_t pageColor = 0xFFFFFFFF;  // fill of the page
    uint32_t deskColor = 0;           // fill outside a fixed-layout page
    uint32_t borderColor = 0;
    uint32_t flags = 0;
};

struct Range {
    dp::ref<Location> beginning;
    dp::ref<Location> end;
};

enum LoadingState { LS_INCOMPLETE = 0, LS_LOADING = 1, LS_COMPLETE = 2, LS_ERROR = 3 };

// findText flags.
enum SearchFlags {
    SF_MATCH_CASE = 1,
    SF_BACK = 2,
    SF_WHOLE_WORD = 4,
    SF_WRAP = 8,
    SF_IGNORE_ACCENTS = 16,
};

// ContentIterator::next/previous flags.
enum ContentIteratorFlags {
    CI_JOIN_ALPHA = 0x1,
    CI_JOIN_NUMERIC = 0x2,
    CI_IGNORE_WHITESPACE = 0x4,
    CI_IGNORE_SOFT_HYPHEN = 0x10,
};

enum ContentVariety { CV_TEXT = 1 };

// canContinueProcessing modes.
enum ProcessingKind { PK_SEARCH = 2 };

// A caret in a document. getBookmark() is deterministic: the same caret gives the same string
// in every session, layout and program run.
class Location {
  public:
    virtual void addRef() = 0;
    virtual void release() = 0;
    virtual dp::String getBookmark() = 0;
    virtual double getPagePosition() = 0;
    virtual void getPagePositionEx(PagePosition* out) = 0;
    // Negative when this lies before other, 0 when equal, positive after. Locations of two
    // document instances of one book compare as one.
    virtual int compare(const dp::ref<Location>& other) = 0;

  protected:
    virtual ~Location() {}
};

class ContentIterator {
  public:
    virtual void addRef() = 0;
    virtual void release() = 0;
    virtual dp::ref<Location> getCurrentPosition() = 0;
    // The next (previous) fragment; a null string at the end (beginning).
    virtual dp::String next(unsigned int flags) = 0;
    virtual dp::String previous(unsigned int flags) = 0;
    // The next fragment's bytes in utf8 (replacing what it held; its room is kept from call to
    // call) and, when after is not null, the page position after the fragment, as next(flags)
    // and then getCurrentPosition()->getPagePositionEx(after) would give them; false at the
    // end. A long walk makes no string or location object a fragment this way. The default
    // (through next and getCurrentPosition) is out of line: a caller's walk loop then holds no
    // inlined copy of it beside the iterator's own.
    virtual bool nextInto(unsigned int flags, std::string& utf8, PagePosition* after);

  protected:
    virtual ~ContentIterator() {}
};

class TOCItem {
  public:
    virtual void addRef() = 0;
    virtual void release() = 0;
    virtual dp::String getTitle() = 0;
    virtual dp::ref<Location> getLocation() = 0;
    // A whole page the entry's target lies on or after, when the book knows it without reading
    // any text: a fixed-layout book whose outline names the page gives that page, a reflowable
    // one the first page of the chapter the entry names (no unit from there on comes before
    // that chapter's text is read, which places the target). -1 when it knows none. Its
    // location may still be missing: a page past the last one has none.
    virtual double getTargetPage() { return -1.0; }
    virtual int getChildCount() = 0;
    // A new reference (released by the caller), null out of range.
    virtual TOCItem* getChild(int index) = 0;

  protected:
    virtual ~TOCItem() {}
};

class MetadataItem {
  public:
    virtual void addRef() = 0;
    virtual void release() = 0;
    virtual dp::String getValue() = 0;

  protected:
    virtual ~MetadataItem() {}
};

// Error strings of one load: "<W|E|F>_<CODE> detail".
class ErrorList {
  public:
    virtual void addRef() = 0;
    virtual void release() = 0;
    virtual size_t length() = 0;
    virtual dp::String item(size_t index) = 0;

  protected:
    virtual ~ErrorList() {}
};

// Implemented by the document glue.
class DocumentClient {
  public:
    virtual ~DocumentClient() {}
    virtual int getInterfaceID() { return 20; }
    virtual void* getOptionalInterface(const char* name) = 0;
    virtual int getInterfaceVersion() = 0;
    virtual dpio::Stream* getResourceStream(const dp::String& url, unsigned int capabilities) = 0;
    virtual dpio::Stream* getResourceStreamForSubdocument(const dp::String& url,
                                                          const dp::String& subdocumentUrl,
                                                          unsigned int capabilities) = 0;
    virtual dpio::Stream* replaceResourceStream(const dp::String& url, dpio::Stream* stream) = 0;
    virtual bool canContinueProcessing(int kind) = 0;
    virtual void reportLoadingState(int state) = 0;
    virtual void reportDocumentError(const dp::String& error) = 0;
    virtual void reportErrorListChange() = 0;
    virtual void requestDocumentPassword() = 0;
    virtual void documentSerialized() = 0;
};

// A document client with neutral answers: no resources of its own, streams kept as they are,
// processing goes on, reports ignored, no password. Clients derive from it and override what
// they need.
class DefaultDocumentClient : public DocumentClient {
  public:
    void* getOptionalInterface(const char* /*name*/) override { return nullptr; }
    int getInterfaceVersion() override { return 1; }
    dpio::Stream* getResourceStream(const dp::String& /*url*/,
                                    unsigned int /*capabilities*/) override {
        return nullptr;
    }
    dpio::Stream* getResourceStreamForSubdocument(const dp::String& /*url*/,
                                                  const dp::String& /*subdocumentUrl*/,
                                                  unsigned int /*capabilities*/) override {
        return nullptr;
    }
    dpio::Stream* replaceResourceStream(const dp::String& /*url*/, dpio::Stream* stream) override {
        return stream;
    }
    bool canContinueProcessing(int /*kind*/) override { return true; }
    void reportLoadingState(int /*state*/) override {}
    void reportDocumentError(const dp::String& /*error*/) override {}
    void reportErrorListChange() override {}
    void requestDocumentPassword() override {}
    void documentSerialized() override {}
};

class Document {
  public:
    // A new document of the MIME type ("application/epub+zip", "application/pdf"), released by
    // the caller; null for a type nobody registered.
    static Document* createDocument(DocumentClient* client, const dp::String& mimeType);

    virtual void addRef() = 0;
    virtual void release() = 0;
    // Loads inside the call: loading state, errors and password requests reach the client
    // before it returns.
    virtual void setURL(const dp::String& url) = 0;
    // Only inside DocumentClient::requestDocumentPassword.
    virtual void setDocumentPassword(const dp::String& password) = 0;
    virtual ErrorList* getErrorList() = 0;
    virtual MetadataItem* getMetadata(const dp::String& name, int index) = 0;
    virtual TOCItem* getTocRoot() = 0;
    virtual double getPageCount() = 0;
    virtual dp::String getPageName(double pagePosition) = 0;
    virtual dp::ref<Location> getLocationFromBookmark(const dp::String& bookmark) = 0;
    // Null outside [0, getPageCount()).
    virtual dp::ref<Location> getLocationFromPagePosition(double pagePosition) = 0;
    virtual dp::ref<Location> getLocationFromPagePositionEx(const PagePosition& position) = 0;
    virtual bool findText(const dp::ref<Location>& start, const dp::ref<Location>& end,
                          unsigned int flags, const dp::String& text, Range* result) = 0;
    virtual dp::String getText(const dp::ref<Location>& start, const dp::ref<Location>& end) = 0;
    virtual ContentIterator* getContentIterator(int variety, const dp::ref<Location>& start) = 0;
    virtual dp::ref<Location> getBeginning() = 0;
    virtual dp::ref<Location> getEnd() = 0;
    virtual Renderer* createRenderer(RendererClient* client) = 0;

  protected:
    virtual ~Document() {}
};

// A bitmap the renderer paints into: 8-bit channels, 4 bytes a pixel.
class Surface {
  public:
    virtual ~Surface() {}
    virtual int getInterfaceID() { return 40; }
    virtual void* getOptionalInterface(const char* /*name*/) { return nullptr; }
    virtual int getSurfaceKind() = 0;
    virtual int getPixelLayout() = 0;
    virtual const unsigned char* getTransferMap(int channel) = 0;
    virtual const unsigned char* getDitheringClipMap(int channel) = 0;
    virtual int getDitheringDepth(int channel) = 0;
    // The pixels of [xMin, xMax) x [yMin, yMax); *stride receives the row length in bytes.
    virtual unsigned char* checkOut(int xMin, int yMin, int xMax, int yMax, size_t* stride) = 0;
    virtual void checkIn(unsigned char* buffer) = 0;
};

// Pixel layouts: 32-bit words with alpha (or an ignored byte) on top, then red, green, blue, in
// the host's byte order.
enum PixelLayout { PL_XRGB_BIG_ENDIAN = 17, PL_BGRX_LITTLE_ENDIAN = 34 };

class MouseEvent {
  public:
    virtual ~MouseEvent() {}
    virtual int getInterfaceID() { return 44; }
    virtual int getEventKind() = 0;  // 2: mouse
    virtual int getType() = 0;       // 0 move, 2 down, 3 click
    virtual double getX() = 0;
    virtual double getY() = 0;
    virtual int getButton() = 0;
};

struct MouseLocationInfo {
    int cursor = 0;  // 0 arrow, 4 hand (link), 20 I-beam (text)
};

class RangeInfo {
  public:
    virtual void addRef() = 0;
    virtual void release() = 0;
    virtual int getBoxCount() = 0;
    virtual bool getBox(int index, bool contentSpace, Rectangle* box) = 0;
    virtual bool getBoxTransform(int index, Matrix* transform) = 0;

  protected:
    virtual ~RangeInfo() {}
};

// Implemented by the reader.
class RendererClient {
  public:
    virtual ~RendererClient() {}
    virtual int getInterfaceVersion() = 0;
    virtual double getUnitsPerInch() = 0;
    virtual void requestRepaint(int x0, int y0, int x1, int y1) = 0;
    virtual void navigateToURL(const dp::String& url, const dp::String& target) = 0;
    virtual void reportMouseLocationInfo(const MouseLocationInfo& info) = 0;
    virtual void reportInternalNavigation() = 0;
};

class Renderer {
  public:
    virtual void addRef() = 0;
    virtual void release() = 0;
    virtual void setPageDecoration(const PageDecoration& decoration) = 0;
    virtual void setNavigationMatrix(const Matrix& matrix) = 0;
    virtual void setEnvironmentMatrix(const Matrix& matrix) = 0;
    virtual void setDefaultFontSize(double size) = 0;
    virtual void setMargins(double top, double right, double bottom, double left) = 0;
    virtual void setViewport(double width, double height, bool scroll) = 0;
    virtual void showPageNumbers(bool show) = 0;
    virtual void getNaturalSize(Rectangle* size) = 0;
    virtual void paint(int x0, int y0, int x1, int y1, Surface* surface) = 0;
    virtual bool navigateToLocation(const dp::ref<Location>& location) = 0;
    virtual bool nextScreen() = 0;
    virtual bool previousScreen() = 0;
    virtual bool isAtBeginning() = 0;
    virtual bool isAtEnd() = 0;
    virtual dp::ref<Location> getScreenBeginning() = 0;
    virtual dp::ref<Location> getScreenEnd() = 0;
    virtual dp::ref<Location> getCurrentLocation() = 0;
    virtual dp::ref<Location> hitTest(double x, double y, unsigned int flags) = 0;
    virtual bool handleEvent(MouseEvent* event) = 0;
    virtual RangeInfo* getRangeInfo(const dp::ref<Location>& start,
                                    const dp::ref<Location>& end) = 0;

  protected:
    virtual ~Renderer() {}
};

}  // namespace dpdoc
