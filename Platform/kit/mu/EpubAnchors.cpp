#include "EpubAnchors.h"

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

namespace qzkit {
namespace {

struct Reading {
    MarkupAnchors* out = nullptr;
    size_t maxAnchors = 0;
    int skipped = 0;  // depth inside an element whose text is not laid out
    std::unordered_set<std::string> seen;
};

const char* const kNotLaidOut[] = {"head", "script", "style", "title", "template"};

void addAnchor(Reading& reading, const xmlChar* value) {
    if (!value || !*value || reading.out->anchors.size() >= reading.maxAnchors)
        return;
    std::string id(reinterpret_cast<const char*>(value));
    if (reading.seen.insert(id).second)
        reading.out->anchors.emplace_back(std::move(id),
                                          static_cast<uint32_t>(reading.out->text.size()));
}

// An element opened: its name and attribute names lower-cased, as the HTML parser gives them.
template <typename Attributes>
void opened(Reading& reading, const char* element, const Attributes& attributes) {
    if (reading.skipped > 0) {
        ++reading.skipped;
        return;
    }
    for (const char* hidden : kNotLaidOut) {
        if (element && std::strcmp(element, hidden) == 0) {
            reading.skipped = 1;
            return;
        }
    }
    const bool link = element && std::strcmp(element, "a") == 0;
    attributes([&](const char* attribute, const xmlChar* value) {
        if (std::strcmp(attribute, "id") == 0 || (link && std::strcmp(attribute, "name") == 0))
            addAnchor(reading, value);
    });
}

void onStart(void* context, const xmlChar* name, const xmlChar** attributes) {
    opened(*static_cast<Reading*>(context), reinterpret_cast<const char*>(name),
           [attributes](const auto& each) {
               for (const xmlChar** a = attributes; a && a[0]; a += 2)
                   each(reinterpret_cast<const char*>(a[0]), a[1]);
           });
}

// Whether an unprefixed XML name equals `lower` ignoring ASCII case (the HTML parser lower-cases
// names; a prefixed name never equals an HTML one). Compared in place: elements and attributes
// are met by the thousand per chapter.
bool nameIs(const xmlChar* prefix, const xmlChar* local, const char* lower) {
    if (prefix)
        return false;
    for (; *local && *lower; ++local, ++lower) {
        const xmlChar c = *local >= 'A' && *local <= 'Z' ? *local - 'A' + 'a' : *local;
        if (c != static_cast<xmlChar>(*lower))
            return false;
    }
    return *local == 0 && *lower == 0;
}

void onStartXml(void* context, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int,
                const xmlChar**, int attributeCount, int, const xmlChar** attributes) {
    Reading& reading = *static_cast<Reading*>(context);
    if (reading.skipped > 0) {
        ++reading.skipped;
        return;
    }
    for (const char* hidden : kNotLaidOut) {
        if (nameIs(prefix, local, hidden)) {
            reading.skipped = 1;
            return;
        }
    }
    const bool link = nameIs(prefix, local, "a");
    std::string value;
    // Five pointers each: local name, prefix, URI, value, value end.
    for (int i = 0; i < attributeCount; ++i) {
        const xmlChar* const* a = attributes + 5 * i;
        if (nameIs(a[1], a[0], "id") || (link && nameIs(a[1], a[0], "name"))) {
            value.assign(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3]));
            addAnchor(reading, reinterpret_cast<const xmlChar*>(value.c_str()));
        }
    }
}

void onEnd(void* context, const xmlChar*) {
    Reading& reading = *static_cast<Reading*>(context);
    if (reading.skipped > 0)
        --reading.skipped;
}

void onEndXml(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    onEnd(context, nullptr);
}

// What the chapter's text keeps of the markup's characters: ASCII unless whitespace or a
// control character, other characters as the extracted text keeps them but soft hyphens.
inline bool keptAscii(unsigned char b) {
    return b > 0x20 && b != 0x7F;
}
inline bool keptOther(char32_t c) {
    return isTextCharacter(c) && c != kSoftHyphen;
}

void appendText(std::u32string& text, const unsigned char* bytes, size_t n) {
    // Written in place (at most one character a byte), then cut to what was kept.
    const size_t start = text.size();
    text.resize(start + n);
    char32_t* to = &text[start];
    for (size_t i = 0; i < n;) {
        if (bytes[i] < 0x80) {
            // ASCII, most of a chapter.
            *to = bytes[i];
            to += keptAscii(bytes[i]);
            ++i;
            continue;
        }
        char32_t c = 0;
        const size_t used = decodeUtf8At(bytes, n, i, c);
        if (used == 0) {
            ++i;
            continue;
        }
        i += used;
        if (keptOther(c))
            *to++ = c;
    }
    text.resize(static_cast<size_t>(to - text.data()));
}

void onCharacters(void* context, const xmlChar* characters, int length) {
    Reading& reading = *static_cast<Reading*>(context);
    if (reading.skipped > 0 || length <= 0)
        return;
    appendText(reading.out->text, reinterpret_cast<const unsigned char*>(characters),
               static_cast<size_t>(length));
}

void ignore(void*, const char*, ...) {}

// The XML reading gives way to the HTML one at the first thing the two might read apart. The
// flag is the reading's thread's, whatever context libxml2 hands its callbacks.
thread_local bool t_troubled = false;
void troubled(void*, const char*, ...) {
    t_troubled = true;
}
void troubledStructured(void*, xmlErrorPtr) {
    t_troubled = true;
}
void troubledReference(void*, const xmlChar*) {
    t_troubled = true;
}

// Reads well-formed XHTML as XML, several times faster than the HTML parser and with the same
// text and ids (a declared encoding is followed by both); false (out left to be read again) on
// anything else: an error or a warning, a reference to an entity beyond XML's own.
bool readAsXml(const char* data, size_t size, MarkupAnchors* out, size_t maxAnchors) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    if (size >= 2 &&
        ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE) ||
         (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)))
        return false;  // a byte order mark: another encoding, or one the HTML reading keeps
    xmlSAXHandler handler;
    std::memset(&handler, 0, sizeof handler);
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = onStartXml;
    handler.endElementNs = onEndXml;
    handler.characters = onCharacters;
    handler.cdataBlock = onCharacters;
    handler.reference = troubledReference;
    handler.warning = troubled;
    handler.error = troubled;
    handler.fatalError = troubled;
    handler.serror = troubledStructured;
    xmlParserCtxtPtr context = xmlCreateMemoryParserCtxt(data, static_cast<int>(size));
    if (!context)
        return false;
    Reading reading;
    reading.out = out;
    reading.maxAnchors = maxAnchors;
    std::memcpy(context->sax, &handler, sizeof handler);
    context->userData = &reading;
    t_troubled = false;
    // Nothing fetched, no entity replaced, no external subset read.
    xmlCtxtUseOptions(context, XML_PARSE_NONET);
    xmlParseDocument(context);
    const bool read = context->wellFormed && !t_troubled;
    xmlFreeParserCtxt(context);
    return read;
}

// ---- The scan: plain well-formed XHTML read without libxml2 ----
//
// Most chapters are well-formed UTF-8 XHTML that libxml2's XML reading (readAsXml) takes
// without an error or a warning. The scan reads such markup to the same text and ids in one
// pass over the bytes. It accepts only what it can be sure libxml2 reads alike: anything else
// (a byte order mark, another encoding, a DOCTYPE with declarations, a processing instruction,
// an entity beyond XML's own, a namespace it cannot check, nesting near libxml2's depth limit,
// any fault of well-formedness) makes it give up, and libxml2 reads the markup as before.

// Bytes of character data that need no second look (bit 1): printable ASCII but '<', '&' and
// ']', and tabs and line breaks; of those, the ones the text keeps (bit 2, as keptAscii). Bit 4:
// bytes of attribute values that need no second look (printable ASCII but '<', '&' and quotes).
struct PlainText {
    unsigned char kind[256] = {};
    constexpr PlainText() {
        for (int b = 0x20; b < 0x80; ++b) {
            if (b != '<' && b != '&' && b != ']')
                kind[b] |= 1;
            if (b > 0x20 && b != 0x7F && b != '<' && b != '&' && b != ']')
                kind[b] |= 2;
            if (b != '<' && b != '&' && b != '"' && b != '\'')
                kind[b] |= 4;
        }
        kind['\t'] = kind['\n'] = kind['\r'] = 1;
    }
    constexpr unsigned char operator[](unsigned char b) const { return kind[b]; }
};
constexpr PlainText kPlainText;

// Bytes of names the scan takes: 2 for those that may start one (ASCII letters, '_'), 1 for
// those that may follow (digits, '-', '.'); the colon is handled apart.
struct NameBytes {
    unsigned char kind[256] = {};
    constexpr NameBytes() {
        for (int b = 'a'; b <= 'z'; ++b) kind[b] = 2;
        for (int b = 'A'; b <= 'Z'; ++b) kind[b] = 2;
        kind['_'] = 2;
        for (int b = '0'; b <= '9'; ++b) kind[b] = 1;
        kind['-'] = kind['.'] = 1;
    }
    constexpr unsigned char operator[](unsigned char b) const { return kind[b]; }
};
constexpr NameBytes kNameBytes;

class MarkupScan {
  public:
    MarkupScan(const unsigned char* data, size_t size, MarkupAnchors* out, size_t maxAnchors)
        : m_p(data), m_end(data + size), m_out(out), m_maxAnchors(maxAnchors) {}

    bool run() {
        // The text is written straight into the result, which has room for a character a
        // byte, then cut to what was kept: no second copy of a chapter's text.
        m_out->text.resize(static_cast<size_t>(m_end - m_p));
        m_text = &m_out->text[0];
        if (!read())
            return false;
        m_out->text.resize(m_kept);
        return true;
    }

  private:
    bool read() {
        if (m_end - m_p >= 2 && ((m_p[0] == 0xFE && m_p[1] == 0xFF) ||
                                 (m_p[0] == 0xFF && m_p[1] == 0xFE) || m_p[0] == 0xEF))
            return false;  // a byte order mark, or bytes of another encoding
        if (startsWith("<?xml") && m_end - m_p > 5 && isSpace(m_p[5]) && !declaration())
            return false;
        bool doctype = false;
        for (;;) {  // the prolog
            skipSpace();
            if (startsWith("<!--")) {
                if (!comment())
                    return false;
            } else if (!doctype && startsWith("<!DOCTYPE")) {
                if (!doctypeDeclaration())
                    return false;
                doctype = true;
            } else if (m_p < m_end && *m_p == '<' && m_end - m_p > 1 && nameStart(m_p[1])) {
                break;
            } else {
                return false;
            }
        }
        if (!content())
            return false;
        for (;;) {  // after the root element
            skipSpace();
            if (m_p == m_end)
                return true;
            if (!startsWith("<!--") || !comment())
                return false;
        }
    }

    // libxml2 refuses nesting past 256 levels, names past 50,000 bytes and values past 10 MB;
    // the scan gives up well before any of them.
    static constexpr size_t kMaxDepth = 200;
    static constexpr size_t kMaxName = 1000;
    static constexpr size_t kMaxAttributes = 256;

    struct Name {
        const unsigned char* start = nullptr;
        size_t length = 0;
        size_t colon = 0;  // where the prefix ends, 0 when there is none
        bool prefixed() const { return colon != 0; }
        // Unprefixed and `lower` (n letters) ignoring ASCII case.
        bool is(const char* lower, size_t n) const {
            if (colon || length != n)
                return false;
            size_t i = 0;
            for (; i < length && lower[i]; ++i) {
                const unsigned char c =
                    start[i] >= 'A' && start[i] <= 'Z' ? start[i] - 'A' + 'a' : start[i];
                if (c != static_cast<unsigned char>(lower[i]))
                    return false;
            }
            return i == length && lower[i] == 0;
        }
        template <size_t N>
        bool is(const char (&lower)[N]) const {
            return is(lower, N - 1);
        }
        bool equals(const Name& other) const {
            return length == other.length && std::memcmp(start, other.start, length) == 0;
        }
        bool prefixEquals(const unsigned char* text, size_t n) const {
            return colon == n && std::memcmp(start, text, n) == 0;
        }
    };
    struct Attribute {
        Name name;
        const unsigned char* value;  // raw, between its quotes
        size_t length;
        bool ampersand;  // holds a reference
        bool breaks;     // holds a raw tab, line feed or carriage return
    };
    struct Declared {
        const unsigned char* prefix;
        size_t length;  // 0 for the default namespace
        size_t depth;
    };

    static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool nameStart(unsigned char c) { return kNameBytes[c] == 2; }
    static bool nameChar(unsigned char c) { return kNameBytes[c] != 0; }
    static bool xmlCharacter(char32_t c) {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
               (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    }

    bool startsWith(const char* text) const {
        const size_t n = std::strlen(text);
        return static_cast<size_t>(m_end - m_p) >= n && std::memcmp(m_p, text, n) == 0;
    }
    void skipSpace() {
        while (m_p < m_end && isSpace(*m_p)) ++m_p;
    }
    bool requireSpace() {
        if (m_p == m_end || !isSpace(*m_p))
            return false;
        skipSpace();
        return true;
    }
    // One character of character data at m_p, checked; its code point in *c. False on bytes that
    // are no UTF-8 or no XML character.
    bool character(char32_t* c) {
        if (*m_p < 0x80) {
            *c = *m_p;
            if (*m_p < 0x20 && *m_p != '\t' && *m_p != '\n' && *m_p != '\r')
                return false;
            ++m_p;
            return true;
        }
        const size_t used = decodeUtf8At(m_p, static_cast<size_t>(m_end - m_p), 0, *c);
        if (used == 0 || !xmlCharacter(*c))
            return false;
        m_p += used;
        return true;
    }
    // Characters up to `close` (which must come), all checked: comments, CDATA sections,
    // literals. *start and *length give them.
    bool until(const char* close, const unsigned char** start, size_t* length) {
        const size_t n = std::strlen(close);
        *start = m_p;
        for (;;) {
            if (static_cast<size_t>(m_end - m_p) < n)
                return false;
            if (std::memcmp(m_p, close, n) == 0)
                break;
            char32_t c;
            if (!character(&c))
                return false;
        }
        *length = static_cast<size_t>(m_p - *start);
        m_p += n;
        return true;
    }

    // After a name: S? '=' S? and an opening quote, which it passes.
    bool openValue() {
        skipSpace();
        if (m_p == m_end || *m_p != '=')
            return false;
        ++m_p;
        skipSpace();
        if (m_p == m_end || (*m_p != '"' && *m_p != '\''))
            return false;
        ++m_p;
        return true;
    }

    // <?xml version="1.0" encoding="UTF-8" standalone="yes"?>, the first bytes of the markup.
    bool declaration() {
        m_p += 5;
        auto pseudo = [this](const char* name, const char* const* allowed, bool caseBlind) {
            if (!startsWith(name))
                return false;
            m_p += std::strlen(name);
            if (!openValue())
                return false;
            const unsigned char quote = m_p[-1];
            const unsigned char* start = m_p;
            while (m_p < m_end && *m_p != quote && *m_p >= 0x20 && *m_p < 0x7F) ++m_p;
            if (m_p == m_end || *m_p != quote)
                return false;
            const size_t n = static_cast<size_t>(m_p - start);
            ++m_p;
            for (const char* const* a = allowed; *a; ++a) {
                if (std::strlen(*a) == n &&
                    (caseBlind ? strncasecmp(*a, reinterpret_cast<const char*>(start), n) == 0
                               : std::memcmp(*a, start, n) == 0))
                    return true;
            }
            return false;
        };
        static const char* const kVersions[] = {"1.0", nullptr};
        static const char* const kEncodings[] = {"UTF-8", nullptr};
        static const char* const kStandalone[] = {"yes", "no", nullptr};
        if (!requireSpace() || !pseudo("version", kVersions, false))
            return false;
        const bool spaced = requireSpace();
        bool more = spaced;
        if (more && startsWith("encoding")) {
            if (!pseudo("encoding", kEncodings, true))
                return false;
            more = requireSpace();
        }
        if (more && startsWith("standalone")) {
            if (!pseudo("standalone", kStandalone, false))
                return false;
            skipSpace();
        }
        if (!startsWith("?>"))
            return false;
        m_p += 2;
        return true;
    }

    // <!DOCTYPE name>, with a SYSTEM or PUBLIC identifier; declarations make the scan give up.
    bool doctypeDeclaration() {
        m_p += 9;
        Name name;
        if (!requireSpace() || !readName(&name))
            return false;
        skipSpace();
        auto literal = [this](bool publicId) {
            if (m_p == m_end || (*m_p != '"' && *m_p != '\''))
                return false;
            const char close[2] = {static_cast<char>(*m_p++), 0};
            const unsigned char* start;
            size_t length;
            if (!until(close, &start, &length))
                return false;
            for (size_t i = 0; publicId && i < length; ++i) {
                const unsigned char c = start[i];
                if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr(" \r\n-'()+,./:=?;!*#@$_%", c)) ||
                    c == 0 || (c == '\'' && close[0] == '\''))
                    return false;
            }
            return true;
        };
        if (startsWith("SYSTEM")) {
            m_p += 6;
            if (!requireSpace() || !literal(false))
                return false;
        } else if (startsWith("PUBLIC")) {
            m_p += 6;
            if (!requireSpace() || !literal(true) || !requireSpace() || !literal(false))
                return false;
        }
        skipSpace();
        if (m_p == m_end || *m_p != '>')
            return false;
        ++m_p;
        return true;
    }

    bool comment() {
        m_p += 4;
        const unsigned char* start;
        size_t length;
        // "--" may only close a comment.
        if (!until("--", &start, &length) || m_p == m_end || *m_p != '>')
            return false;
        ++m_p;
        return true;
    }

    // An ASCII name with at most one colon, neither first nor last.
    bool readName(Name* name) {
        const unsigned char* start = m_p;
        if (m_p == m_end || !nameStart(*m_p))
            return false;
        size_t colon = 0;
        while (m_p < m_end && (nameChar(*m_p) || *m_p == ':')) {
            if (*m_p == ':') {
                if (colon || m_p + 1 == m_end || !nameStart(m_p[1]))
                    return false;
                colon = static_cast<size_t>(m_p - start);
            }
            ++m_p;
        }
        if (m_p < m_end && *m_p >= 0x80)
            return false;  // a name going on in other characters
        name->start = start;
        name->length = static_cast<size_t>(m_p - start);
        name->colon = colon;
        return name->length <= kMaxName;
    }

    // A reference after its '&': XML's five entities and character references; the character in
    // *c. Any other entity makes the scan give up.
    bool reference(char32_t* c) {
        static const struct {
            const char* name;
            char32_t c;
        } kEntities[] = {
            {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}};
        if (m_p < m_end && *m_p == '#') {
            ++m_p;
            const bool hex = m_p < m_end && *m_p == 'x';
            m_p += hex;
            uint32_t value = 0;
            int digits = 0;
            for (; m_p < m_end && *m_p != ';'; ++m_p, ++digits) {
                const unsigned char d = *m_p;
                int v;
                if (d >= '0' && d <= '9')
                    v = d - '0';
                else if (hex && d >= 'a' && d <= 'f')
                    v = d - 'a' + 10;
                else if (hex && d >= 'A' && d <= 'F')
                    v = d - 'A' + 10;
                else
                    return false;
                if (digits >= 7)
                    return false;
                value = value * (hex ? 16 : 10) + static_cast<uint32_t>(v);
            }
            if (m_p == m_end || digits == 0 || !xmlCharacter(value))
                return false;
            ++m_p;
            *c = value;
            return true;
        }
        for (const auto& entity : kEntities) {
            if (startsWith(entity.name)) {
                m_p += std::strlen(entity.name);
                *c = entity.c;
                return true;
            }
        }
        return false;
    }

    // An attribute value after its opening quote, checked, up to and past its closing quote.
    bool attributeValue(Attribute* attribute) {
        const unsigned char quote = m_p[-1];
        attribute->value = m_p;
        attribute->ampersand = false;
        attribute->breaks = false;
        for (;;) {
            if (m_p == m_end)
                return false;
            const unsigned char b = *m_p;
            if (kPlainText[b] & 4) {
                ++m_p;
                continue;
            }
            if (b == quote)
                break;
            char32_t c;
            if (b == '<') {
                return false;
            } else if (b == '&') {
                ++m_p;
                attribute->ampersand = true;
                if (!reference(&c))
                    return false;
            } else {
                attribute->breaks |= b == '\t' || b == '\n' || b == '\r';
                if (!character(&c))
                    return false;
            }
        }
        attribute->length = static_cast<size_t>(m_p - attribute->value);
        ++m_p;
        return true;
    }

    bool prefixDeclared(const Name& name) const {
        for (size_t i = m_declared.size(); i-- > 0;) {
            if (m_declared[i].length &&
                name.prefixEquals(m_declared[i].prefix, m_declared[i].length))
                return true;
        }
        return false;
    }

    // A namespace name the scan can be sure libxml2 takes without a word: empty (the default
    // namespace only), or a URI with a scheme, a plain host after "//", and plain characters.
    static bool plainNamespace(const Attribute& a, bool isDefault) {
        if (a.ampersand || a.breaks)
            return false;
        const unsigned char* s = a.value;
        const unsigned char* const end = s + a.length;
        if (s == end)
            return isDefault;
        static const char kXml[] = "http://www.w3.org/XML/1998/namespace";
        static const char kXmlns[] = "http://www.w3.org/2000/xmlns/";
        if ((a.length == sizeof kXml - 1 && std::memcmp(s, kXml, a.length) == 0) ||
            (a.length == sizeof kXmlns - 1 && std::memcmp(s, kXmlns, a.length) == 0))
            return false;
        auto alpha = [](unsigned char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        };
        auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
        if (!alpha(*s))
            return false;
        while (s < end && (alpha(*s) || digit(*s) || *s == '+' || *s == '-' || *s == '.')) ++s;
        if (s == end || *s != ':' || ++s == end)
            return false;
        if (end - s >= 2 && s[0] == '/' && s[1] == '/') {
            s += 2;
            const unsigned char* host = s;
            while (s < end && (alpha(*s) || digit(*s) || *s == '-' || *s == '.')) ++s;
            if (s == host || (s < end && *s != '/'))
                return false;
        }
        bool fragment = false;
        for (; s < end; ++s) {
            const unsigned char c = *s;
            if (c == '#') {
                if (fragment)
                    return false;
                fragment = true;
            } else if (!(alpha(c) || digit(c) || std::strchr("-._~/!$'()*+,;=:@?", c)) || c == 0) {
                return false;
            }
        }
        return true;
    }

    // xml:lang values of the plainest kinds ("en", "en-GB", "zh-Hant", "zh-Hant-TW"), and
    // xml:space's two: libxml2 warns about values it does not know.
    static bool plainXmlAttribute(const Attribute& a) {
        const Name& n = a.name;
        const unsigned char* local = n.start + n.colon + 1;
        const size_t localLength = n.length - n.colon - 1;
        if (a.ampersand || a.breaks)
            return false;
        auto is = [&](const char* text) {
            return std::strlen(text) == localLength && std::memcmp(local, text, localLength) == 0;
        };
        auto valueIs = [&](const char* text) {
            return std::strlen(text) == a.length && std::memcmp(a.value, text, a.length) == 0;
        };
        if (is("space"))
            return valueIs("default") || valueIs("preserve");
        if (!is("lang"))
            return false;
        auto alphas = [&](size_t from, size_t* to) {
            size_t i = from;
            while (i < a.length && ((a.value[i] >= 'a' && a.value[i] <= 'z') ||
                                    (a.value[i] >= 'A' && a.value[i] <= 'Z')))
                ++i;
            *to = i;
            return i - from;
        };
        size_t at = 0;
        const size_t language = alphas(0, &at);
        if (language < 2 || language > 3)
            return false;
        if (at < a.length) {
            if (a.value[at] != '-')
                return false;
            size_t next;
            const size_t part = alphas(at + 1, &next);
            if (part == 4) {  // a script, perhaps then a region
                at = next;
                if (at < a.length) {
                    if (a.value[at] != '-' || alphas(at + 1, &next) != 2)
                        return false;
                    at = next;
                }
            } else if (part == 2) {  // a region
                at = next;
            } else {
                return false;
            }
        }
        return at == a.length;
    }

    void addId(const Attribute& a) {
        if (a.length == 0 || m_out->anchors.size() >= m_maxAnchors)
            return;
        // Seen by its bytes in the markup, which outlive the scan: no copy unless it is new.
        const std::string_view id(reinterpret_cast<const char*>(a.value), a.length);
        if (m_seen.insert(id).second)
            m_out->anchors.emplace_back(std::string(id), static_cast<uint32_t>(m_kept));
    }

    // A start tag after its '<': checked, its namespaces declared, its ids kept.
    bool startTag(bool* empty) {
        Name element;
        if (!readName(&element))
            return false;
        m_attributes.clear();
        for (;;) {
            const bool spaced = m_p < m_end && isSpace(*m_p);
            skipSpace();
            if (m_p == m_end)
                return false;
            if (*m_p == '>' || *m_p == '/')
                break;
            Attribute attribute;
            if (!spaced || !readName(&attribute.name) || m_attributes.size() >= kMaxAttributes)
                return false;
            if (!openValue() || !attributeValue(&attribute))
                return false;
            for (const Attribute& before : m_attributes) {
                // Two names alike, or two of one local name (their prefixes may be one
                // namespace's): libxml2 refuses the first and may refuse the second.
                if (before.name.equals(attribute.name) ||
                    (before.name.prefixed() && attribute.name.prefixed() &&
                     before.name.length - before.name.colon ==
                         attribute.name.length - attribute.name.colon &&
                     std::memcmp(before.name.start + before.name.colon,
                                 attribute.name.start + attribute.name.colon,
                                 before.name.length - before.name.colon) == 0))
                    return false;
            }
            m_attributes.push_back(attribute);
        }
        if (*m_p == '/') {
            if (m_end - m_p < 2 || m_p[1] != '>')
                return false;
            m_p += 2;
            *empty = true;
        } else {
            ++m_p;
            *empty = false;
        }
        const size_t depth = m_open.size() + 1;
        static const unsigned char kXmlns[] = {'x', 'm', 'l', 'n', 's'};
        static const unsigned char kXmlPrefix[] = {'x', 'm', 'l'};
        for (const Attribute& a : m_attributes) {
            const Name& n = a.name;
            if (!n.prefixed() && n.length == 5 && std::memcmp(n.start, kXmlns, 5) == 0) {
                if (!plainNamespace(a, true))
                    return false;
                m_declared.push_back(Declared{nullptr, 0, depth});
            } else if (n.prefixEquals(kXmlns, 5)) {
                const unsigned char* prefix = n.start + 6;
                const size_t length = n.length - 6;
                if (!plainNamespace(a, false) ||
                    (length == 3 && std::memcmp(prefix, kXmlPrefix, 3) == 0) ||
                    (length == 5 && std::memcmp(prefix, kXmlns, 5) == 0))
                    return false;
                m_declared.push_back(Declared{prefix, length, depth});
            }
        }
        if (element.prefixed() && !prefixDeclared(element))
            return false;
        for (const Attribute& a : m_attributes) {
            const Name& n = a.name;
            if (!n.prefixed() || n.prefixEquals(kXmlns, 5))
                continue;
            if (n.prefixEquals(kXmlPrefix, 3)) {
                if (!plainXmlAttribute(a))
                    return false;
            } else if (!prefixDeclared(n)) {
                return false;
            }
        }
        m_open.push_back(element);
        if (m_open.size() > kMaxDepth)
            return false;
        // What readAsXml's callbacks do with the element.
        if (m_skipped > 0) {
            ++m_skipped;
            return true;
        }
        // The names of kNotLaidOut are 4 to 8 letters long.
        if (!element.prefixed() && element.length >= 4 && element.length <= 8) {
            for (const char* hidden : kNotLaidOut) {
                if (element.is(hidden, std::strlen(hidden))) {
                    m_skipped = 1;
                    return true;
                }
            }
        }
        const bool link = element.is("a");
        for (const Attribute& a : m_attributes) {
            if (a.name.is("id") || (link && a.name.is("name"))) {
                // libxml2 hands references and raw line breaks over changed: left to it.
                if (a.ampersand || a.breaks)
                    return false;
                addId(a);
            }
        }
        return true;
    }

    void closeElement() {
        const size_t depth = m_open.size();
        while (!m_declared.empty() && m_declared.back().depth == depth) m_declared.pop_back();
        m_open.pop_back();
        if (m_skipped > 0)
            --m_skipped;
    }

    // The text is written in place (at most one character a byte), cut to what was kept at the
    // end.
    void keep(char32_t c) {
        m_text[m_kept] = c;
        m_kept +=
            m_skipped == 0 && (c < 0x80 ? keptAscii(static_cast<unsigned char>(c)) : keptOther(c));
    }

    // The root element and all it holds, from its '<'.
    bool content() {
        do {
            // Character data up to the next markup: runs of plain ASCII at a time.
            while (m_p < m_end && *m_p != '<') {
                if (kPlainText[*m_p] & 1) {
                    // Written whether kept or not; kept ones move the end on.
                    char32_t* to = m_text + m_kept;
                    const unsigned shown = m_skipped == 0 ? 2 : 0;
                    const unsigned char* p = m_p;
                    do {
                        const unsigned char kind = kPlainText[*p];
                        if (!(kind & 1))
                            break;
                        *to = *p;
                        to += (kind & shown) >> 1;
                        ++p;
                    } while (p < m_end);
                    m_p = p;
                    m_kept = static_cast<size_t>(to - m_text);
                    continue;
                }
                const unsigned char b = *m_p;
                char32_t c;
                if (b == '&') {
                    ++m_p;
                    if (!reference(&c))
                        return false;
                } else if (b == ']') {
                    if (m_end - m_p >= 3 && m_p[1] == ']' && m_p[2] == '>')
                        return false;  // "]]>" only closes a CDATA section
                    c = b;
                    ++m_p;
                } else if (!character(&c)) {
                    return false;
                }
                keep(c);
            }
            if (m_p == m_end)
                return false;  // elements left open
            ++m_p;
            if (m_p == m_end)
                return false;
            if (*m_p == '/') {
                ++m_p;
                Name name;
                if (m_open.empty() || !readName(&name) || !name.equals(m_open.back()))
                    return false;
                skipSpace();
                if (m_p == m_end || *m_p != '>')
                    return false;
                ++m_p;
                closeElement();
            } else if (*m_p == '!') {
                --m_p;
                if (m_open.empty())
                    return false;
                if (startsWith("<!--")) {
                    if (!comment())
                        return false;
                } else if (startsWith("<![CDATA[")) {
                    m_p += 9;
                    for (;;) {
                        if (m_end - m_p < 3)
                            return false;
                        if (m_p[0] == ']' && m_p[1] == ']' && m_p[2] == '>')
                            break;
                        char32_t c;
                        if (!character(&c))
                            return false;
                        keep(c);
                    }
                    m_p += 3;
                } else {
                    return false;
                }
            } else {
                bool empty = false;
                if (!startTag(&empty))
                    return false;
                if (empty)
                    closeElement();
            }
        } while (!m_open.empty());
        return true;
    }

    const unsigned char* m_p;
    const unsigned char* const m_end;
    MarkupAnchors* m_out;
    char32_t* m_text = nullptr;
    size_t m_kept = 0;
    size_t m_maxAnchors;
    int m_skipped = 0;
    std::vector<Name> m_open;
    std::vector<Declared> m_declared;
    std::vector<Attribute> m_attributes;
    std::unordered_set<std::string_view> m_seen;
};

char32_t folded(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// The chapter's non-whitespace characters folded as they are looked at: the search looks at a
// few thousand around each anchor, so no folded copy of the whole chapter is made.
class FoldedText {
  public:
    explicit FoldedText(const ChapterText& chapter)
        : m_text(chapter.text.data()),
          m_index(chapter.nonSpace.data()),
          m_size(chapter.nonSpace.size()) {}
    size_t size() const { return m_size; }
    char32_t operator[](size_t n) const { return folded(m_text[m_index[n]]); }

  private:
    const char32_t* m_text;
    const uint32_t* m_index;
    size_t m_size;
};

// How many of the first characters of `want` stand at chapter[at...], allowing a few
// characters on either side that the other lacks (a list number, a hidden mark). Both are
// folded.
size_t matchLength(const FoldedText& chapter, size_t at, const char32_t* want, size_t length,
                   uint64_t& steps) {
    constexpr int kSkips = 3;
    size_t i = 0, j = at, matched = 0;
    int skips = 0;
    while (i < length && j < chapter.size()) {
        ++steps;
        const char32_t here = chapter[j];
        if (want[i] == here) {
            ++i;
            ++j;
            ++matched;
            continue;
        }
        if (++skips > kSkips)
            break;
        if (i + 1 < length && want[i + 1] == here) {
            ++i;  // the markup's character is not in the chapter's text
        } else if (j + 1 < chapter.size() && want[i] == chapter[j + 1]) {
            ++j;  // the chapter's text has a character the markup lacks
        } else {
            ++i;
            ++j;
        }
    }
    return matched;
}

}  // namespace

bool scanMarkupAnchors(const char* data, size_t size, MarkupAnchors* out, size_t maxAnchors) {
    out->text.clear();
    out->anchors.clear();
    if (size == 0 || size > kMaxScanned)
        return false;
    MarkupScan scan(reinterpret_cast<const unsigned char*>(data), size, out, maxAnchors);
    if (scan.run())
        return true;
    out->text.clear();
    out->anchors.clear();
    return false;
}

bool parseMarkupAnchors(const char* data, size_t size, MarkupAnchors* out, size_t maxAnchors) {
    out->text.clear();
    out->anchors.clear();
    if (size == 0 || size > static_cast<size_t>(INT32_MAX))
        return false;
    if (readAsXml(data, size, out, maxAnchors))
        return !out->text.empty() || !out->anchors.empty();
    out->text.clear();
    out->anchors.clear();
    htmlParserCtxtPtr context = htmlCreateMemoryParserCtxt(data, static_cast<int>(size));
    if (!context)
        return false;
    Reading reading;
    reading.out = out;
    reading.maxAnchors = maxAnchors;
    // Only these callbacks: no tree is built, nothing is fetched or printed.
    htmlSAXHandler handler;
    std::memset(&handler, 0, sizeof handler);
    handler.startElement = onStart;
    handler.endElement = onEnd;
    handler.characters = onCharacters;
    handler.cdataBlock = onCharacters;
    handler.warning = ignore;
    handler.error = ignore;
    handler.fatalError = ignore;
    std::memcpy(context->sax, &handler, sizeof handler);
    context->userData = &reading;
    // Book chapters are UTF-8, as the layout reads them.
    xmlSwitchEncoding(context, XML_CHAR_ENCODING_UTF8);
    htmlCtxtUseOptions(
        context, HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    htmlParseDocument(context);
    htmlFreeParserCtxt(context);
    return !out->text.empty() || !out->anchors.empty();
}

bool readMarkupAnchors(const char* data, size_t size, MarkupAnchors* out, size_t maxAnchors) {
    if (scanMarkupAnchors(data, size, out, maxAnchors))
        return !out->text.empty() || !out->anchors.empty();
    return parseMarkupAnchors(data, size, out, maxAnchors);
}

bool readMarkupAnchors(const std::string& markup, MarkupAnchors* out, size_t maxAnchors) {
    return readMarkupAnchors(markup.data(), markup.size(), out, maxAnchors);
}

std::unordered_map<std::string, uint32_t> placeAnchors(const MarkupAnchors& markup,
                                                       const ChapterText& chapter, uint64_t budget,
                                                       const std::unordered_set<std::string>* only,
                                                       bool* cut) {
    std::unordered_map<std::string, uint32_t> placed;
    placed.reserve(markup.anchors.size());
    // Both texts are compared folded: the chapter's as it is looked at, the markup's a window
    // after each anchor.
    const FoldedText text(chapter);
    // Each anchor is placed from the one before: those past the last one asked change nothing.
    size_t end = markup.anchors.size();
    if (only) {
        while (end > 0 && !only->count(markup.anchors[end - 1].first)) --end;
    }
    if (cut)
        *cut = end < markup.anchors.size();
    const size_t total = markup.text.size();
    const double scale =
        total ? static_cast<double>(text.size()) / static_cast<double>(total) : 1.0;
    // Anchors in document order: each estimate goes on from the last one placed.
    double lastMarkup = 0, lastText = 0;
    constexpr size_t kWanted = 48;
    constexpr size_t kNear = 1024;
    uint64_t steps = 0;
    char32_t want[kWanted];
    for (size_t a = 0; a < end; ++a) {
        const auto& anchor = markup.anchors[a];
        if (steps > budget)
            break;  // a hostile chapter: the rest are left to MuPDF
        const size_t k = std::min<size_t>(anchor.second, total);
        const size_t length = std::min(kWanted, total - k);
        if (length == 0) {
            placed[anchor.first] = static_cast<uint32_t>(text.size());
            continue;
        }
        for (size_t i = 0; i < length; ++i) want[i] = folded(markup.text[k + i]);
        const double estimate = lastText + (static_cast<double>(k) - lastMarkup) * scale;
        const size_t around =
            estimate <= 0 ? 0 : std::min(text.size(), static_cast<size_t>(estimate));
        // A short text must match whole, a longer one in good part (or up to the chapter's
        // end); the longest match wins, the nearest of equal ones, the earlier of two as near.
        // Looked at from the estimate outwards, so a whole match ends the search.
        const size_t needed = length < 6 ? length : std::max<size_t>(6, length / 2);
        auto best = [&](size_t from, size_t to, size_t* at) {
            size_t bestLength = 0;
            bool found = false;
            auto consider = [&](size_t n) {
                ++steps;
                const char32_t first = text[n];
                if (first != want[0] && !(length > 1 && first == want[1]))
                    return false;
                const size_t got = matchLength(text, n, want, length, steps);
                if (got < std::min(needed, text.size() - n))
                    return false;
                // Candidates come nearest first: only a longer match wins.
                if (!found || got > bestLength) {
                    found = true;
                    bestLength = got;
                    *at = n;
                }
                return got == length;
            };
            const size_t reach =
                std::max(around - std::min(around, from), to - std::min(to, around));
            for (size_t d = 0; d <= reach && steps <= budget; ++d) {
                if (around >= d && around - d >= from && around - d < to && consider(around - d))
                    break;
                if (d > 0 && around + d >= from && around + d < to && consider(around + d))
                    break;
            }
            return found;
        };
        size_t at = 0;
        if (!best(around > kNear ? around - kNear : 0, std::min(text.size(), around + kNear),
                  &at) &&
            !best(0, text.size(), &at))
            continue;
        placed[anchor.first] = static_cast<uint32_t>(at);
        lastMarkup = static_cast<double>(k);
        lastText = static_cast<double>(at);
    }
    return placed;
}

}  // namespace qzkit
