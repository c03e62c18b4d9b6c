// The kit core: strings, data, streams, partitions, providers, the kit lock and document-type
// registration.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "KitEngine.h"

namespace dp {

// A null string holds no std::string at all, so m_text alone tells null from empty.
String::String() = default;

String::String(const char* utf8) {
    if (utf8)
        m_text = std::make_shared<const std::string>(utf8);
}

// Unlike the one-argument constructor, this keeps NUL bytes inside the text, since the length
// decides the end. A null pointer gives a null string whatever the length.
String::String(const char* utf8, size_t length) {
    if (utf8)
        m_text = std::make_shared<const std::string>(utf8, length);
}

String::String(const std::string& utf8) : m_text(std::make_shared<const std::string>(utf8)) {}

// Null equals only null: a null string and an empty one compare unequal. The early return also
// keeps the dereference below away from a null m_text.
bool String::operator==(const String& other) const {
    if (isNull() || other.isNull())
        return isNull() == other.isNull();
    return *m_text == *other.m_text;
}

namespace {

// Tells which bytes urlEncode copies through. '%', '?' and '#' are not among them, so a file name
// holding one of these survives the cut at "?#" and the decoding in filePathFromUrl.
bool keptInUrl(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also matches the terminating NUL of its list, so without the test on c a zero byte
    // would count as kept.
    return strchr("-._~/:!$&'()*+,;=@", c) != nullptr && c != 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes leniently: a '%' without two hex digits after it is copied as it stands. "a%20b" gives
// "a b", while "50%" and "%zz" come back unchanged.
std::string percentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound keeps both digits inside the text: for "%41" the size is 3 and i + 2 is 2, so
        // it still decodes to 'A'.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

// Encoding an already encoded text encodes it again: "%20" becomes "%2520", because '%' itself is
// not kept.
String String::urlEncode(const String& text) {
    if (text.isNull())
        return String();
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned so that those above 127 index kHex correctly: 0xC3 gives 12
    // and 3, hence "%C3".
    for (unsigned char c : text.str()) {
        if (keptInUrl(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return String(out);
}

// Returns Data rather than String because the decoded bytes may hold NULs or may not be UTF-8.
Data String::urlDecode(const String& text) {
    if (text.isNull())
        return Data();
    return Data(percentDecode(text.str()));
}

Data::Data() : m_bytes(nullptr), m_length(0) {}

// Makes Data that is never null: a null pointer gives an empty value with a valid data() pointer.
// Only the default constructor makes a null one.
Data::Data(const unsigned char* bytes, size_t length) : m_bytes(nullptr), m_length(0) {
    auto owned = std::make_shared<std::string>();
    if (bytes)
        owned->assign(reinterpret_cast<const char*>(bytes), length);
    // The pointer aims into the heap-held string, which m_owner keeps alive. Moving the shared_ptr
    // afterwards does not move the string, so even a short text stored inside the string object
    // keeps its address.
    m_bytes = reinterpret_cast<const unsigned char*>(owned->data());
    m_length = owned->size();
    m_owner = std::move(owned);
}

Data::Data(const std::string& bytes)
    : Data(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) {}

std::string Data::str() const {
    return m_bytes ? std::string(reinterpret_cast<const char*>(m_bytes), m_length) : std::string();
}

// Leaves m_owner empty, so copies of the view extend no lifetime. A null pointer becomes an empty
// view at a static byte, which keeps isNull() false as with copied bytes.
TransientData::TransientData(const unsigned char* bytes, size_t length) {
    static const unsigned char kEmpty = 0;
    m_bytes = bytes ? bytes : &kEmpty;
    m_length = bytes ? length : 0;
}

namespace {

class BuiltInLock : public KitLock {
  public:
    void lock() override { m_mutex.lock(); }
    void unlock() override { m_mutex.unlock(); }
    bool tryLock() override { return m_mutex.try_lock(); }

  private:
    std::recursive_mutex m_mutex;
};

BuiltInLock& builtInLock() {
    static BuiltInLock* lock = new BuiltInLock;  // never destroyed: used by static destructors
    return *lock;
}

std::atomic<KitLock*> g_handedInLock{nullptr};

}  // namespace

// Looks the lock up on each call. KitLockGuard calls this once and keeps the reference, so it
// unlocks the same lock it took even if another is installed meanwhile.
KitLock& kitLock() {
    KitLock* lock = g_handedInLock.load(std::memory_order_acquire);
    return lock ? *lock : builtInLock();
}

// The pointer is stored, not owned, so the lock must outlive its use by the kit. Swapping while a
// thread holds the old lock would let another thread take the new one and enter the kit beside it.
void setKitLock(KitLock* lock) {
    g_handedInLock.store(lock, std::memory_order_release);
}

namespace {
BookLimits g_limits;
}  // namespace

// Returns a copy made under the lock, so a reader never sees limits half replaced by
// setBookLimits.
BookLimits bookLimits() {
    KitLockGuard guard;
    return g_limits;
}

void setBookLimits(const BookLimits& limits) {
    KitLockGuard guard;
    g_limits = limits;
}

int platformInit(unsigned int /*flags*/) {
    return 0;
}

}  // namespace dp

namespace dpdoc {

// The order matters: next() moves the iterator first, so the position read afterwards lies behind
// the fragment. At the end both utf8 and after keep what they held.
bool ContentIterator::nextInto(unsigned int flags, std::string& utf8, PagePosition* after) {
    dp::String fragment = next(flags);
    if (fragment.isNull())
        return false;
    // Assigning by length keeps NUL bytes in the fragment and reuses the room utf8 already has.
    utf8.assign(fragment.utf8(), fragment.length());
    if (after) {
        dp::ref<Location> here = getCurrentPosition();
        if (here)
            here->getPagePositionEx(after);
    }
    return true;
}

}  // namespace dpdoc

// ---- document-type registration ----

namespace qzkit {
namespace {

// Maps a MIME type to its factories, ordered by priority. The table is built on first use and
// never destroyed, so registration works during static initialization and unregistering works
// during static destruction. Callers hold the kit lock.
std::map<std::string, std::map<int, DocumentFactory>>& factories() {
    static auto* table = new std::map<std::string, std::map<int, DocumentFactory>>;
    return *table;
}

}  // namespace

// A second registration with the same type and priority replaces the first. Different priorities
// stand side by side, and createDocument picks the highest.
void registerDocumentFactory(const std::string& mimeType, DocumentFactory factory, int priority) {
    dp::KitLockGuard guard;
    factories()[mimeType][priority] = std::move(factory);
}

void unregisterDocumentFactory(const std::string& mimeType, int priority) {
    dp::KitLockGuard guard;
    auto it = factories().find(mimeType);
    if (it == factories().end())
        return;
    it->second.erase(priority);
    // An inner map must not stay behind empty: createDocument takes its last element without
    // testing, and a missing type is how it knows that nobody registered one.
    if (it->second.empty())
        factories().erase(it);
}

// One shared instance serves every caller, which works because DefaultDocumentClient holds no
// state.
dpdoc::DocumentClient& nullClient() {
    static dpdoc::DefaultDocumentClient client;
    return client;
}

bool filePathFromUrl(const std::string& url, std::string& path) {
    static const char kScheme[] = "file://";
    if (url.compare(0, sizeof kScheme - 1, kScheme) != 0)
        return false;
    std::string rest = url.substr(sizeof kScheme - 1);
    if (rest.compare(0, 9, "localhost") == 0)
        rest.erase(0, 9);
    if (rest.empty() || rest[0] != '/')
        return false;
    // The query and fragment go before decoding, so an encoded "%23" in a file name becomes a '#'
    // of the path instead of cutting it short.
    size_t cut = rest.find_first_of("?#");
    if (cut != std::string::npos)
        rest.erase(cut);
    std::string decoded = dp::String::urlDecode(dp::String(rest)).str();
    // The path is later passed as a C string, where a NUL would silently end it and open a
    // different file.
    if (decoded.find('\0') != std::string::npos)
        return false;
    path = decoded;
    return true;
}

// Fills bytes only on success; on failure they stay as they were and error, when given, receives
// the system's message.
bool readWholeFile(const std::string& path, std::string& bytes, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = strerror(errno);
        return false;
    }
    struct stat st;
    // Opening a directory for reading succeeds on POSIX systems, so it has to be turned away here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        if (error)
            *error = strerror(EISDIR);
        return false;
    }
    std::string out;
    if (st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    // Reads until read() returns 0 instead of relying on the reported size, which may be zero for
    // special files or change while reading.
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The message is taken before close(), which may overwrite errno.
            if (error)
                *error = strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    bytes.swap(out);
    return true;
}

}  // namespace qzkit

dpdoc::Document* dpdoc::Document::createDocument(DocumentClient* client,
                                                 const dp::String& mimeType) {
    qzkit::DocumentFactory factory;
    {
        dp::KitLockGuard guard;
        auto it = qzkit::factories().find(mimeType.str());
        if (mimeType.isNull() || it == qzkit::factories().end())
            return nullptr;
        // The map is sorted by priority, so its last element is the highest: with priorities 0 and
        // 10 registered, 10 wins. The factory is copied so that it can run after this guard is
        // gone, even if it is unregistered meanwhile.
        factory = it->second.rbegin()->second;
    }
    return factory(client);
}

// ---- streams ----

namespace {

class DataStream : public dpio::Stream {
  public:
    DataStream(const dp::String& contentType, const dp::Data& data, dpio::StreamClient* client)
        : m_contentType(contentType), m_data(data), m_client(client) {}

    void release() override { delete this; }
    void setStreamClient(dpio::StreamClient* client) override { m_client = client; }
    unsigned int getCapabilities() override { return dpio::SC_SYNCHRONOUS | dpio::SC_BYTE_RANGE; }
    void requestInfo() override {
        if (!m_client)
            return;
        if (!m_contentType.isNull())
            m_client->propertyReady("Content-Type", m_contentType);
        m_client->totalLengthReady(m_data.length());
        m_client->propertiesReady();
    }
    // Clamps any range to the data. With 10 bytes, offset 4 and length SIZE_MAX deliver 6 bytes
    // with eof set; offset 20 delivers none, at offset 10, also with eof. Comparing length with
    // total - start avoids the overflow that offset + length could cause.
    void requestBytes(size_t offset, size_t length) override {
        if (!m_client)
            return;
        size_t total = m_data.length();
        size_t start = offset < total ? offset : total;
        size_t count = length < total - start ? length : total - start;
        // The view stays valid: m_data keeps the bytes and outlives the call.
        dp::TransientData slice(m_data.data() ? m_data.data() + start : nullptr, count);
        m_client->bytesReady(start, slice, start + count == total);
    }
    void reportWriteError(const dp::String& error) override {
        if (m_client)
            m_client->reportError(error);
    }

  private:
    dp::String m_contentType;
    dp::Data m_data;
    dpio::StreamClient* m_client;
};

// Collects a stream's bytes for Stream::readAll.
class Collector : public dpio::StreamClient {
  public:
    void propertyReady(const dp::String& name, const dp::String& value) override {
        if (strcasecmp(name.utf8(), "Content-Type") == 0)
            contentType = value.str();
    }
    // The announced length only sizes the buffer. From 1 GiB up it is ignored, so a wrong figure
    // cannot force a huge allocation; the bytes still arrive through bytesReady.
    void totalLengthReady(size_t length) override {
        if (length < (size_t(1) << 30))
            bytes.reserve(length);
    }
    void propertiesReady() override {}
    void bytesReady(size_t offset, const dp::Data& data, bool eof) override {
        // Pieces may arrive with gaps or overlaps. A gap is filled with zeros first. For an
        // overlap, with 10 bytes held and 5 arriving at offset 8, the last 2 are replaced and the
        // result is 13 long.
        if (offset > bytes.size())
            bytes.resize(offset);
        bytes.replace(offset, std::min(bytes.size() - offset, data.length()),
                      reinterpret_cast<const char*>(data.data()), data.length());
        if (eof)
            done = true;
    }
    void reportError(const dp::String& /*error*/) override { failed = true; }

    std::string bytes;
    std::string contentType;
    bool done = false;
    bool failed = false;
};

// Gathers 6 bits a character and emits a byte whenever 8 are there. "TWE=" gives 'M' after the
// second character with 4 bits left, then 'a' with 2 left, which are dropped. Both the standard
// and the URL alphabet are accepted, padding and white space are skipped anywhere, and any other
// character clears ok and discards the output.
std::string base64Decode(const std::string& text, bool& ok) {
    std::string out;
    unsigned int accumulator = 0;
    int bits = 0;
    ok = true;
    for (char ch : text) {
        int v;
        if (ch >= 'A' && ch <= 'Z') {
            v = ch - 'A';
        } else if (ch >= 'a' && ch <= 'z') {
            v = ch - 'a' + 26;
        } else if (ch >= '0' && ch <= '9') {
            v = ch - '0' + 52;
        } else if (ch == '+' || ch == '-') {
            v = 62;
        } else if (ch == '/' || ch == '_') {
            v = 63;
        } else if (ch == '=' || ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') {
            continue;
        } else {
            ok = false;
            return std::string();
        }
        // Old bits may run off the top of the accumulator: fewer than 8 are pending before each
        // character, so only the low 14 bits matter.
        accumulator = (accumulator << 6) | static_cast<unsigned int>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
        }
    }
    return out;
}

class FilePartition : public dpio::Partition {
  public:
    // The whole file is read up front into a stream in memory. No content type is known, so the
    // stream reports none. Failure shows only as a null result; the client hears nothing.
    dpio::Stream* readFile(const dp::String& url, dpio::StreamClient* client,
                           unsigned int /*capabilities*/) override {
        std::string path;
        std::string bytes;
        if (!qzkit::filePathFromUrl(url.str(), path) ||
            !qzkit::readWholeFile(path, bytes, nullptr)) {
            return nullptr;
        }
        return dpio::Stream::createDataStream(dp::String(), dp::Data(bytes), client);
    }
};

}  // namespace

dpio::Stream* dpio::Stream::createDataStream(const dp::String& contentType, const dp::Data& data,
                                             StreamClient* client) {
    // Null data is replaced by empty data, so such a stream still delivers a zero-length piece
    // with eof set.
    return new DataStream(contentType, data.isNull() ? dp::Data(std::string()) : data, client);
}

dpio::Stream* dpio::Stream::createDataURLStream(const dp::String& url, StreamClient* client) {
    const std::string text = url.str();
    if (text.compare(0, 5, "data:") != 0)
        return nullptr;
    size_t comma = text.find(',');
    if (comma == std::string::npos)
        return nullptr;
    std::string header = text.substr(5, comma - 5);
    std::string payload = text.substr(comma + 1);
    bool base64 = false;
    if (header.size() >= 7 && header.compare(header.size() - 7, 7, ";base64") == 0) {
        base64 = true;
        header.erase(header.size() - 7);
    }
    // Only the type before the first ';' is kept: "text/html;charset=utf-8;base64" yields
    // "text/html".
    std::string type = header.substr(0, header.find(';'));
    if (type.empty())
        type = "text/plain";
    // Percent-decoding comes first for base64 too, since its '+', '/' and '=' may be written as
    // %2B, %2F and %3D.
    std::string bytes = dp::String::urlDecode(dp::String(payload)).str();
    if (base64) {
        bool ok = false;
        bytes = base64Decode(bytes, ok);
        if (!ok)
            return nullptr;
    }
    return createDataStream(dp::String(type), dp::Data(bytes), client);
}

// Works only with streams that deliver inside the request calls. On failure bytes and contentType
// stay untouched. The stream is not released here; that remains with the caller.
bool dpio::Stream::readAll(Stream* stream, std::string& bytes, std::string* contentType) {
    if (!stream)
        return false;
    Collector collector;
    stream->setStreamClient(&collector);
    stream->requestInfo();
    stream->requestBytes(0, SIZE_MAX);
    // The collector lives on this stack frame, so the stream must forget it before the function
    // returns.
    stream->setStreamClient(nullptr);
    if (collector.failed)
        return false;
    bytes.swap(collector.bytes);
    if (contentType)
        *contentType = collector.contentType;
    return true;
}

// Checks only the form of the URL; whether the file can be read shows in readFile. The partition
// is a shared static object, not to be deleted by the caller.
dpio::Partition* dpio::Partition::findPartitionForURL(const dp::String& url) {
    static FilePartition partition;
    std::string path;
    if (!qzkit::filePathFromUrl(url.str(), path))
        return nullptr;
    return &partition;
}

// ---- providers ----

namespace {
std::atomic<dpres::ResourceProvider*> g_resourceProvider{nullptr};
std::atomic<dpnet::NetProvider*> g_netProvider{nullptr};
std::atomic<dpcrypt::CryptProvider*> g_cryptProvider{nullptr};
}  // namespace

void dpres::ResourceProvider::setProvider(ResourceProvider* provider) {
    g_resourceProvider.store(provider);
}
dpres::ResourceProvider* dpres::ResourceProvider::getProvider() {
    return g_resourceProvider.load();
}

void dpnet::NetProvider::setProvider(NetProvider* provider) {
    g_netProvider.store(provider);
}
dpnet::NetProvider* dpnet::NetProvider::getProvider() {
    return g_netProvider.load();
}

dpcrypt::CryptProvider* dpcrypt::CryptProvider::getProvider() {
    return g_cryptProvider.load();
}

namespace {

// A null m_ctx marks a hash that failed to start or is already finished: update then does nothing
// and finalize returns null data. A hash therefore yields its digest once.
class Sha1Hash : public dpcrypt::Hash {
  public:
    Sha1Hash() : m_ctx(EVP_MD_CTX_new()) {
        if (m_ctx && EVP_DigestInit_ex(m_ctx, EVP_sha1(), nullptr) != 1) {
            EVP_MD_CTX_free(m_ctx);
            m_ctx = nullptr;
        }
    }
    ~Sha1Hash() override { EVP_MD_CTX_free(m_ctx); }
    void update(const dp::Data& bytes) override {
        if (m_ctx && bytes.length() > 0)
            EVP_DigestUpdate(m_ctx, bytes.data(), bytes.length());
    }
    dp::Data finalize() override {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!m_ctx || EVP_DigestFinal_ex(m_ctx, digest, &length) != 1)
            return dp::Data();
        EVP_MD_CTX_free(m_ctx);
        m_ctx = nullptr;
        return dp::Data(digest, length);
    }
    void release() override { delete this; }

  private:
    EVP_MD_CTX* m_ctx;
};

class OpenSslProvider : public dpcrypt::CryptProvider {
  public:
    dpcrypt::Hash* createHash(int kind) override {
        return kind == dpcrypt::HASH_SHA1 ? new Sha1Hash : nullptr;
    }
};

}  // namespace

// Repeated calls store the same static provider again, so registering twice does no harm.
void dp::cryptRegisterOpenSSL() {
    static OpenSslProvider provider;
    g_cryptProvider.store(&provider);
}
