/*
 * Goes through a text byte by byte and appends either the byte itself or its JSON escape, so that
 * the result can stand inside a JSON string. Bytes of 0x80 and above are copied without a check
 * that they form valid UTF-8.
 */
#include "JSONEncode.h"

#include <cstdio>

namespace QZUtil {

std::string JSONEncode(const std::string& text, bool quote) {
    std::string out;
    out.reserve(text.size() + 2);
    if (quote) {
        out += '"';
    }
    for (char ch : text) {
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(ch) < 0x20) {
                    // A raw control byte would make the whole batch invalid JSON.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x",
                                  static_cast<unsigned>(static_cast<unsigned char>(ch)));
                    out += escaped;
                } else {
                    out += ch;
                }
                break;
        }
    }
    if (quote) {
        out += '"';
    }
    return out;
}

}  // namespace QZUtil
