#include "EpubAnchors.h"

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstring>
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

void onCharacters(void* context, const xmlChar* characters, int length) {
    Reading& reading = *static_cast<Reading*>(context);
    if (reading.skipped > 0 || length <= 0)
        return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(characters);
    const size_t n = static_cast<size_t>(length);
    // Written in place (at most one character a byte), then cut to what was kept.
    std::u32string& text = reading.out->text;
    const size_t start = text.size();
    text.resize(start + n);
    char32_t* to = &text[start];
    for (size_t i = 0; i < n;) {
        if (bytes[i] < 0x80) {
            // ASCII, most of a chapter: kept unless whitespace or a control character.
            *to = bytes[i];
            to += bytes[i] > 0x20 && bytes[i] != 0x7F;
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
        if (isTextCharacter(c) && c != kSoftHyphen)
            *to++ = c;
    }
    text.resize(static_cast<size_t>(to - text.data()));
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
bool readAsXml(const std::string& markup, MarkupAnchors* out, size_t maxAnchors) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(markup.data());
    if (markup.size() >= 2 &&
        ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE) ||
         (markup.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)))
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
    xmlParserCtxtPtr context =
        xmlCreateMemoryParserCtxt(markup.data(), static_cast<int>(markup.size()));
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

char32_t folded(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// How many of the first characters of `want` stand at chapter[at...], allowing a few
// characters on either side that the other lacks (a list number, a hidden mark). Both are
// folded already.
size_t matchLength(const std::u32string& chapter, size_t at, const char32_t* want, size_t length,
                   uint64_t& steps) {
    constexpr int kSkips = 3;
    size_t i = 0, j = at, matched = 0;
    int skips = 0;
    while (i < length && j < chapter.size()) {
        ++steps;
        if (want[i] == chapter[j]) {
            ++i;
            ++j;
            ++matched;
            continue;
        }
        if (++skips > kSkips)
            break;
        if (i + 1 < length && want[i + 1] == chapter[j]) {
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

bool readMarkupAnchors(const std::string& markup, MarkupAnchors* out, size_t maxAnchors) {
    out->text.clear();
    out->anchors.clear();
    if (markup.empty() || markup.size() > static_cast<size_t>(INT32_MAX))
        return false;
    if (readAsXml(markup, out, maxAnchors))
        return !out->text.empty() || !out->anchors.empty();
    out->text.clear();
    out->anchors.clear();
    htmlParserCtxtPtr context =
        htmlCreateMemoryParserCtxt(markup.data(), static_cast<int>(markup.size()));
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

std::unordered_map<std::string, uint32_t> placeAnchors(const MarkupAnchors& markup,
                                                       const ChapterText& chapter, uint64_t budget,
                                                       const std::unordered_set<std::string>* only,
                                                       bool* cut) {
    std::unordered_map<std::string, uint32_t> placed;
    placed.reserve(markup.anchors.size());
    // Both texts folded once: the search compares characters as they stand.
    std::u32string text(chapter.nonSpace.size(), U'\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = folded(chapter.text[chapter.nonSpace[i]]);
    std::u32string wanted(markup.text.size(), U'\0');
    for (size_t i = 0; i < wanted.size(); ++i) wanted[i] = folded(markup.text[i]);
    // Each anchor is placed from the one before: those past the last one asked change nothing.
    size_t end = markup.anchors.size();
    if (only) {
        while (end > 0 && !only->count(markup.anchors[end - 1].first)) --end;
    }
    if (cut)
        *cut = end < markup.anchors.size();
    const size_t total = wanted.size();
    const double scale =
        total ? static_cast<double>(text.size()) / static_cast<double>(total) : 1.0;
    // Anchors in document order: each estimate goes on from the last one placed.
    double lastMarkup = 0, lastText = 0;
    constexpr size_t kWanted = 48;
    constexpr size_t kNear = 1024;
    uint64_t steps = 0;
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
        const char32_t* want = wanted.data() + k;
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
                if (text[n] != want[0] && !(length > 1 && text[n] == want[1]))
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
