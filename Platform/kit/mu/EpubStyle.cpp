/*
 * Scans and rewrites book text as plain strings, without building a tree. elementDepth measures
 * nesting by imitating how an HTML parser closes elements, so that loosely written HTML is not
 * counted as deeper than it is; the small name tables above it hold those rules. The other
 * functions are separate passes that each return a new string: UTF-16 to UTF-8, font relocation,
 * soft hyphen removal and style insertion. Only relocateFonts changes anything outside its result,
 * namely the archive and the caller's font map. elementDepth and stripSoftHyphens look for
 * single-byte or UTF-8 sequences, so UTF-16 text must be converted before them.
 */
#include "EpubStyle.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../KitEngine.h"
#include "../TextModel.h"

namespace qzkit {
namespace {

bool endsWithNoCase(const std::string& text, const char* suffix) {
    size_t n = strlen(suffix);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// Goes by the file name only; the font data itself is not looked at.
bool isFontPath(const std::string& path) {
    return endsWithNoCase(path, ".ttf") || endsWithNoCase(path, ".otf") ||
           endsWithNoCase(path, ".ttc") || endsWithNoCase(path, ".cff");
}

// Lies at the archive root, which is why relocateFonts puts a climbing prefix before it.
const char kFontFolder[] = "__qzkit/fonts/";
// A font larger than this is not one a style sheet should name.
constexpr size_t kMaxFontBytes = size_t(64) << 20;

// ---- element nesting ----

bool isNameChar(unsigned char c) {
    // Bytes from 0x80 up count as name characters, so names in UTF-8 are not cut. The colon keeps
    // a prefix in the name, so "svg:p" is not taken for "p" and closes no paragraph.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == ':' || c == '.' || c >= 0x80;
}

bool isAsciiLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool oneOf(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names) {
        if (name == candidate)
            return true;
    }
    return false;
}

// These have no end tag, so putting them on the stack of open elements would raise the depth for
// good. The name must be in lower case already.
bool isVoid(const std::string& name) {
    return oneOf(name, {"area", "base", "basefont", "br", "col", "embed", "frame", "hr", "img",
                        "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Elements HTML closes when an element of the same group starts; 0 for the others.
int impliedGroup(const std::string& name) {
    // Members of one group close each other, so a dd ends an open dt. stopsSearch switches on the
    // same numbers, so the two functions must change together.
    if (name == "p")
        return 1;
    if (name == "li")
        return 2;
    if (name == "dt" || name == "dd")
        return 3;
    if (name == "option")
        return 4;
    if (name == "tr")
        return 5;
    if (name == "td" || name == "th")
        return 6;
    if (name == "rt" || name == "rp")
        return 7;
    if (name == "thead" || name == "tbody" || name == "tfoot")
        return 8;
    return 0;
}

// Where the search for an open element of the group to close stops.
bool stopsSearch(int group, const std::string& name) {
    // Without such stops, an li in a nested list would close the li around it. In ul, li, ul, li
    // the search from the last li meets the inner ul and ends, so the depth is rightly 4.
    if (oneOf(name, {"html", "body", "template"}))
        return true;
    switch (group) {
        case 1:  // a paragraph ends inside its block
            return oneOf(name,
                         {"table",   "ul",      "ol",    "dl",  "select",  "div",    "blockquote",
                          "section", "article", "aside", "nav", "header",  "footer", "figure",
                          "main",    "td",      "th",    "li",  "caption", "object"});
        case 2:
            return oneOf(name, {"ul", "ol", "table"});
        case 3:
            return oneOf(name, {"dl", "table"});
        case 4:
            return oneOf(name, {"select", "datalist"});
        case 5:
            return oneOf(name, {"table", "thead", "tbody", "tfoot"});
        case 6:
            return oneOf(name, {"tr", "table"});
        case 7:
            return name == "ruby";
        default:
            return name == "table";
    }
}

std::string lowered(const std::string& markup, size_t from, size_t to) {
    std::string out = markup.substr(from, to - from);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Jumps from one '<' to the next, so the needle must begin with '<'. The length is tested first,
// so a needle cut off by the end of the text does not match.
size_t findNoCase(const std::string& text, const std::string& needle, size_t from) {
    for (size_t at = text.find('<', from); at != std::string::npos; at = text.find('<', at + 1)) {
        if (at + needle.size() <= text.size() &&
            strncasecmp(text.c_str() + at, needle.c_str(), needle.size()) == 0) {
            return at;
        }
    }
    return std::string::npos;
}

}  // namespace

// `open` is the stack of names of the elements open at this point, and the result is its greatest
// size. Once that passes stopAbove the scan returns at once, so the stack holds at most stopAbove
// + 1 names however long the markup is.
uint32_t elementDepth(const std::string& markup, uint32_t stopAbove) {
    std::vector<std::string> open;
    uint32_t deepest = 0;
    const size_t n = markup.size();
    size_t i = 0;
    while (i < n) {
        size_t lt = markup.find('<', i);
        if (lt == std::string::npos || lt + 1 >= n)
            break;
        i = lt + 1;
        const char c = markup[i];
        if (c == '!') {
            size_t end;
            // Comments and character data are skipped whole, so tags inside them do not count. One
            // that is never closed takes up the rest of the text.
            if (markup.compare(i, 3, "!--") == 0) {
                end = markup.find("-->", i + 3);
                i = end == std::string::npos ? n : end + 3;
            } else if (markup.compare(i, 8, "![CDATA[") == 0) {
                end = markup.find("]]>", i + 8);
                i = end == std::string::npos ? n : end + 3;
            } else {
                // A declaration; its internal subset may hold '>'.
                size_t bracket = markup.find('[', i);
                end = markup.find('>', i);
                // Also holds when nothing was found, as npos is not less than any position. In
                // <!DOCTYPE a [<!ENTITY b "c">]> the first '>' lies inside the subset, so the end
                // is searched again after the ']'.
                if (bracket < end) {
                    size_t subsetEnd = markup.find(']', bracket);
                    end = subsetEnd == std::string::npos ? subsetEnd : markup.find('>', subsetEnd);
                }
                i = end == std::string::npos ? n : end + 1;
            }
            continue;
        }
        if (c == '?') {
            size_t end = markup.find("?>", i);
            i = end == std::string::npos ? n : end + 2;
            continue;
        }
        const bool closing = c == '/';
        const size_t nameStart = closing ? i + 1 : i;
        // A '<' in HTML text that starts no tag.
        if (nameStart >= n || !isAsciiLetter(static_cast<unsigned char>(markup[nameStart])))
            continue;
        size_t nameEnd = nameStart;
        while (nameEnd < n && isNameChar(static_cast<unsigned char>(markup[nameEnd]))) ++nameEnd;
        const std::string name = lowered(markup, nameStart, nameEnd);
        size_t j = nameEnd;
        // A '>' inside a quoted attribute value, as in title="a > b", does not end the tag.
        char quote = 0;
        for (; j < n; ++j) {
            const char ch = markup[j];
            if (quote) {
                if (ch == quote)
                    quote = 0;
            } else if (ch == '"' || ch == '\'') {
                quote = ch;
            } else if (ch == '>') {
                break;
            }
        }
        if (j >= n)
            break;  // the tag never ends: what follows is no markup
        // A slash right before the '>' closes the element whatever its name, as in XML.
        const bool selfClosed = !closing && j > nameEnd && markup[j - 1] == '/';
        i = j + 1;
        if (closing) {
            // Closes the nearest open element of that name along with everything opened inside it:
            // after <div><b><i>, </div> takes the stack from 3 to 0. An end tag that matches
            // nothing is ignored.
            for (size_t k = open.size(); k-- > 0;) {
                if (open[k] == name) {
                    open.resize(k);
                    break;
                }
            }
            continue;
        }
        if (selfClosed || isVoid(name))
            continue;
        // Closes an open element of the same group before the new one is pushed, so <p>a<p>b<p>c
        // has depth 1 and not 3. Elements left open inside the closed one go with it.
        if (int group = impliedGroup(name)) {
            for (size_t k = open.size(); k-- > 0;) {
                if (impliedGroup(open[k]) == group) {
                    open.resize(k);
                    break;
                }
                if (stopsSearch(group, open[k]))
                    break;
            }
        }
        open.push_back(name);
        deepest = std::max(deepest, static_cast<uint32_t>(open.size()));
        if (deepest > stopAbove)
            return deepest;
        // Script and style text is not markup in HTML.
        if (name == "script" || name == "style") {
            // Resumes at the end tag itself and not behind it, so that the main loop takes the
            // script or style element off the stack.
            size_t end = findNoCase(markup, "</" + name, i);
            i = end == std::string::npos ? n : end;
        }
    }
    return deepest;
}

// Goes by the byte order mark alone; text without one is not recognised as UTF-16.
bool isUtf16(const std::string& bytes) {
    return bytes.size() >= 2 && ((static_cast<unsigned char>(bytes[0]) == 0xFF &&
                                  static_cast<unsigned char>(bytes[1]) == 0xFE) ||
                                 (static_cast<unsigned char>(bytes[0]) == 0xFE &&
                                  static_cast<unsigned char>(bytes[1]) == 0xFF));
}

std::string utf8FromUtf16(const std::string& bytes) {
    // Other text comes back unchanged, so callers need not test the encoding first.
    if (!isUtf16(bytes))
        return bytes;
    const bool little = static_cast<unsigned char>(bytes[0]) == 0xFF;
    std::string out;
    out.reserve(bytes.size() / 2);
    auto unit = [&](size_t at) {
        const unsigned a = static_cast<unsigned char>(bytes[at]);
        const unsigned b = static_cast<unsigned char>(bytes[at + 1]);
        return little ? (a | (b << 8)) : ((a << 8) | b);
    };
    // Starts behind the byte order mark. An odd byte at the end forms no unit and is left out.
    for (size_t at = 2; at + 1 < bytes.size(); at += 2) {
        char32_t c = unit(at);
        if (c >= 0xD800 && c <= 0xDBFF && at + 3 < bytes.size()) {
            const unsigned low = unit(at + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Joins a surrogate pair into one character: D83D DE00 gives 0x10000 + (0x3D <<
                // 10) + 0x200 = 0x1F600. The second unit is then skipped.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                at += 2;
            }
        }
        appendUtf8(out, c);
    }
    return out;
}

// `fonts` maps a local path to the archive name of its copy. Passing the same map for several
// documents lets them share one copy of each font.
std::string relocateFonts(const std::string& css, const std::string& xhtmlPath, BookFiles& files,
                          std::map<std::string, std::string>& fonts) {
    // One "../" for each folder above the document: "OPS/text/a.xhtml" gives "../../", and a font
    // is then named "../../__qzkit/fonts/0-x.ttf".
    std::string up;
    for (char c : xhtmlPath) {
        if (c == '/')
            up += "../";
    }
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t at = css.find("url(", pos);
        if (at == std::string::npos)
            break;
        size_t open = at + 4;
        size_t close = css.find(')', open);
        if (close == std::string::npos)
            break;
        std::string inner = css.substr(open, close - open);
        // The trimmed form serves only to recognise the path. A url that is not relocated is
        // written back from `inner`, with its quotes and spaces.
        std::string trimmed = inner;
        while (!trimmed.empty() &&
               (trimmed.front() == ' ' || trimmed.front() == '"' || trimmed.front() == '\'')) {
            trimmed.erase(trimmed.begin());
        }
        while (!trimmed.empty() &&
               (trimmed.back() == ' ' || trimmed.back() == '"' || trimmed.back() == '\'')) {
            trimmed.pop_back();
        }
        std::string local;
        // Only file URLs and absolute paths count as local. Relative ones such as "fonts/a.ttf"
        // leave `local` empty and stay as they are.
        if (trimmed.compare(0, 7, "file://") == 0) {
            filePathFromUrl(trimmed, local);
        } else if (!trimmed.empty() && trimmed[0] == '/') {
            local = trimmed;
        }
        out.append(css, pos, open - pos);
        std::string replacement = inner;
        if (!local.empty() && isFontPath(local)) {
            auto known = fonts.find(local);
            if (known == fonts.end()) {
                std::string bytes;
                // A font that cannot be read or is too large is not added, and its url stays as
                // the style sheet has it.
                if (readWholeFile(local, bytes, nullptr) && bytes.size() < kMaxFontBytes) {
                    std::string base = local.substr(local.rfind('/') + 1);
                    // The running number keeps fonts with the same file name from different
                    // folders apart, as in "0-a.ttf" and "1-a.ttf". It is unique as long as
                    // nothing is taken out of the map.
                    std::string name = kFontFolder + std::to_string(fonts.size()) + "-" + base;
                    files.add(name, bytes);
                    known = fonts.emplace(local, name).first;
                }
            }
            if (known != fonts.end())
                replacement = "\"" + up + known->second + "\"";
        }
        out += replacement;
        // The closing parenthesis is not consumed here; it is copied with the next stretch of
        // text.
        pos = close;
    }
    out.append(css, pos, std::string::npos);
    return out;
}

std::string stripSoftHyphens(const std::string& xhtml) {
    std::string out;
    out.reserve(xhtml.size());
    for (size_t i = 0; i < xhtml.size();) {
        unsigned char c = static_cast<unsigned char>(xhtml[i]);
        // C2 AD is the soft hyphen U+00AD in UTF-8.
        if (c == 0xC2 && i + 1 < xhtml.size() && static_cast<unsigned char>(xhtml[i + 1]) == 0xAD) {
            i += 2;
            continue;
        }
        if (c == '&') {
            size_t semi = xhtml.find(';', i);
            // The limit keeps a stray '&' from being paired with a semicolon far behind it.
            if (semi != std::string::npos && semi - i <= 12) {
                std::string name = xhtml.substr(i + 1, semi - i - 1);
                bool shy = strcasecmp(name.c_str(), "shy") == 0;
                if (!shy && name.size() > 1 && name[0] == '#') {
                    char* end = nullptr;
                    bool hex = name[1] == 'x' || name[1] == 'X';
                    const char* digits = name.c_str() + (hex ? 2 : 1);
                    // Covers the numeric forms, such as &#173; and &#xAD;, as 0xAD is 173. With no
                    // digits `end` stays null, and with other characters after the number it does
                    // not reach the end of the name, so neither case matches.
                    long value = *digits ? strtol(digits, &end, hex ? 16 : 10) : -1;
                    shy = end && *end == 0 && value == 0xAD;
                }
                if (shy) {
                    i = semi + 1;
                    continue;
                }
            }
        }
        out.push_back(static_cast<char>(c));
        ++i;
    }
    return out;
}

std::string injectStyle(const std::string& xhtml, const std::string& css) {
    std::string safe = css;
    // Neither the element nor the character-data section may end early.
    for (size_t at; (at = safe.find("</")) != std::string::npos;) safe.replace(at, 2, "<\\/");
    // Both loops end because the replacement does not contain what is searched for. In CSS a
    // backslash before the slash still means a slash, so strings keep their value.
    for (size_t at; (at = safe.find("]]>")) != std::string::npos;) safe.replace(at, 3, "]] >");
    // An XML parser sees a character-data section, so '<' and '&' in the sheet do no harm, while
    // the CSS parser sees its markers as comments.
    std::string style = "<style type=\"text/css\">/*<![CDATA[*/\n" + safe + "\n/*]]>*/</style>";
    auto findNoCaseText = [&](const char* needle) -> size_t {
        size_t n = strlen(needle);
        for (size_t i = 0; i + n <= xhtml.size(); ++i) {
            if (strncasecmp(xhtml.c_str() + i, needle, n) == 0)
                return i;
        }
        return std::string::npos;
    };
    // Placed at the end of the head, the sheet follows the document's own ones there and wins over
    // them at equal specificity and importance.
    size_t at = findNoCaseText("</head>");
    if (at != std::string::npos)
        return xhtml.substr(0, at) + style + xhtml.substr(at);
    at = findNoCaseText("<body");
    // Without a closing head tag, a head of its own is put before the body. The needle leaves out
    // the '>' so that a body with attributes is found as well.
    if (at != std::string::npos) {
        return xhtml.substr(0, at) + "<head>" + style + "</head>" + xhtml.substr(at);
    }
    // With neither tag there is no place for the sheet, and the document comes back unchanged.
    return xhtml;
}

}  // namespace qzkit
