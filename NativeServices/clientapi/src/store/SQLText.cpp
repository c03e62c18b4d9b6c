/*
 * Decides which names may stand in a statement and builds the quoted names, literals and JSON
 * arrays that go into SQL text. The identifier checks all come down to isIdentifier, and
 * checkIdentifier turns its answer into a ReturnCode, logging a refusal. The quoting functions
 * accept any text and apply no identifier rule, so a caller that needs the rule must check first.
 * Calls share nothing but constants.
 */
#include "SQLText.h"

#include <strings.h>

#include <cstring>

#include "Logger.h"

namespace QZInternal {
namespace SQLText {

namespace {
bool isStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isPart(char c) {
    return isStart(c) || (c >= '0' && c <= '9');
}
}  // namespace

// Which bytes may stand in a name: names are checked for every column of every row written.
struct NameBytes {
    // Indexed by the byte's unsigned value, so all 256 values have an entry.
    bool part[256] = {};
    NameBytes() {
        for (int c = 0; c < 256; ++c) {
            part[c] = isPart(static_cast<char>(c));
        }
    }
};

bool isIdentifier(const std::string& name) {
    static const NameBytes bytes;
    // A digit may stand in a name but not begin it: "a1" passes, while "1a" and the empty name are
    // refused here.
    if (name.empty() || !isStart(name[0])) {
        return false;
    }
    for (char c : name) {
        // Where char is signed, a byte above 127 would be a negative index without the cast.
        if (!bytes.part[static_cast<unsigned char>(c)]) {
            return false;
        }
    }
    return true;
}

bool isQualifiedIdentifier(const std::string& name) {
    std::string::size_type dot = name.find('.');
    if (dot == std::string::npos) {
        return isIdentifier(name);
    }
    // Split at the first dot only: "a.b.c" leaves "b.c", whose dot is refused, and "a." leaves an
    // empty column name, refused too.
    return isIdentifier(name.substr(0, dot)) && isIdentifier(name.substr(dot + 1));
}

ReturnCode checkIdentifier(const std::string& name, const char* what, const char* file, int line) {
    if (isIdentifier(name)) {
        // Made once: names are checked for every row written.
        static const ReturnCode accepted(kReturnCode_OK, std::string(), -1);
        return accepted;
    }
    ReturnCode rc(kReturnCode_DataStoreException, file, line);
    rc.m_info = QZUtil::format("refused %s name [%s]: not a plain identifier", what, name.c_str());
    rc.Log("Librarian", QZUtil::kLogLevel_Error);
    return rc;
}

ReturnCode checkTableAndColumn(const std::string& table, const std::string& column,
                               const char* file, int line) {
    ReturnCode rc = checkIdentifier(table, "table", file, line);
    // A refused table name ends the check, so one call logs at most one refusal.
    return rc.failed() ? rc : checkIdentifier(column, "column", file, line);
}

std::string literal(const std::string& value) {
    // A NUL could end the statement text early, so such a value is written as hexadecimal bytes:
    // "a", NUL, "b" becomes CAST(X'610062' AS TEXT).
    if (value.find('\0') != std::string::npos) {
        static const char digits[] = "0123456789ABCDEF";
        std::string out = "CAST(X'";
        for (unsigned char c : value) {
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
        out += "' AS TEXT)";
        return out;
    }
    std::string out = "'";
    for (char c : value) {
        out += c;
        // A quote inside the value is doubled so that it does not end the literal: it's becomes
        // 'it''s'.
        if (c == '\'') {
            out += '\'';
        }
    }
    out += '\'';
    return out;
}

std::string quoteIdentifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

std::string qualifiedName(const std::string& table, const std::string& column) {
    return quoteIdentifier(table) + "." + quoteIdentifier(column);
}

bool NameLess::operator()(const std::string& a, const std::string& b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a.data());
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b.data());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = p[i];
        unsigned char y = q[i];
        if (x == y) {
            continue;  // the usual case: no folding needed
        }
        // Only ASCII letters are folded, so other bytes compare by value. "Ab" and "aB" are
        // equivalent, which makes them one key in a map ordered by this.
        x = x >= 'A' && x <= 'Z' ? static_cast<unsigned char>(x + ('a' - 'A')) : x;
        y = y >= 'A' && y <= 'Z' ? static_cast<unsigned char>(y + ('a' - 'A')) : y;
        if (x != y) {
            return x < y;
        }
    }
    // When the common part matches, the shorter name comes first; equal lengths give false both
    // ways, as a strict ordering needs.
    return a.size() < b.size();
}

bool isInternalSQLiteTable(const std::string& name) {
    // SQLite reserves the prefix in any case of letters.
    return strncasecmp(name.c_str(), "sqlite_", 7) == 0;
}

void appendJsonString(std::string& out, std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        } else {
            out += c;
        }
    }
    out += '"';
}

namespace {

template <typename Texts>
bool jsonArrayOf(const Texts& texts, std::string& out) {
    out = "[";
    for (std::string_view text : texts) {
        if (text.find('\0') != std::string_view::npos) {
            // The array is left unfinished in out here, so its content is of use only after true.
            return false;
        }
        // Past the opening bracket something has been appended, since even an empty text adds two
        // quotes; the first text thus gets no comma.
        if (out.size() > 1) {
            out += ',';
        }
        appendJsonString(out, text);
    }
    out += ']';
    return true;
}

}  // namespace

bool jsonArray(const std::set<std::string>& texts, std::string& out) {
    return jsonArrayOf(texts, out);
}

bool jsonArray(const std::vector<std::string_view>& texts, std::string& out) {
    return jsonArrayOf(texts, out);
}

}  // namespace SQLText
}  // namespace QZInternal
