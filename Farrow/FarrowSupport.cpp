#include "FarrowSupport.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

namespace Farrow {

using QZPlatform::PlistValue;

std::vector<std::string> SplitAtSingleSpaces(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t space = text.find(' ', start);
        pieces.push_back(text.substr(start, space == std::string::npos ? space : space - start));
        if (space == std::string::npos) {
            return pieces;
        }
        start = space + 1;
    }
}

std::string AppendPathComponent(const std::string& base, const std::string& component) {
    if (component.empty()) {
        return base;
    }
    if (base.empty()) {
        return component;
    }
    std::string left = base;
    size_t scheme = left.find("://");
    size_t keep = scheme == std::string::npos ? 1 : scheme + 3;
    while (left.size() > keep && left.back() == '/') {
        left.pop_back();
    }
    size_t first = component.find_first_not_of('/');
    std::string right = first == std::string::npos ? std::string() : component.substr(first);
    if (!left.empty() && left.back() == '/') {
        return left + right;
    }
    return left + "/" + right;
}

std::string AddPercentEscapes(const std::string& url) {
    static const char kHex[] = "0123456789ABCDEF";
    static const char kIllegal[] = " \"%<>\\^`{|}";
    std::string out;
    for (unsigned char c : url) {
        if (c < 0x21 || c >= 0x7f || std::strchr(kIllegal, c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string ParentFolder(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string PathWithoutExtension(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1)) {
        return path;
    }
    return path.substr(0, dot);
}

namespace {

void describe(const PlistValue& value, std::string& out, size_t maxBytes) {
    if (out.size() > maxBytes) {
        return;
    }
    switch (value.kind()) {
        case PlistValue::Kind::None:
            out += "(null)";
            break;
        case PlistValue::Kind::String:
            out += "\"" + value.asString() + "\"";
            break;
        case PlistValue::Kind::Integer:
            out += std::to_string(value.asInteger());
            break;
        case PlistValue::Kind::Real:
            out += std::to_string(value.asReal());
            break;
        case PlistValue::Kind::Boolean:
            out += value.asBoolean() ? "YES" : "NO";
            break;
        case PlistValue::Kind::Date:
            out += "<date " + std::to_string(value.asDate()) + ">";
            break;
        case PlistValue::Kind::Data:
            out += "<" + std::to_string(value.asData().size()) + " bytes>";
            break;
        case PlistValue::Kind::Array: {
            out += "(";
            bool first = true;
            for (const PlistValue& item : value.asArray()) {
                out += first ? "" : ", ";
                first = false;
                describe(item, out, maxBytes);
            }
            out += ")";
            break;
        }
        case PlistValue::Kind::Dict:
            out += "{";
            for (const auto& [key, item] : value.asDict()) {
                out += key + " = ";
                describe(item, out, maxBytes);
                out += "; ";
            }
            out += "}";
            break;
    }
}

int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    return type == FTW_DP ? ::rmdir(path) : ::unlink(path);
}

bool makeFolderFrom(std::string pattern, std::string& folder) {
    pattern += "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {
        return false;
    }
    folder = name.data();
    return true;
}

}  // namespace

std::string DescribePropertyList(const PlistValue& value, size_t maxBytes) {
    std::string out;
    describe(value, out, maxBytes);
    for (char& c : out) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return out.size() > maxBytes ? out.substr(0, maxBytes) + "..." : out;
}

bool MakeTemporaryFolder(std::string& folder) {
    const char* base = ::getenv("TMPDIR");
    return makeFolderFrom(std::string(base && base[0] == '/' ? base : "/tmp") + "/Farrow.", folder);
}

bool MakeStagingFolderBeside(const std::string& path, std::string& folder) {
    return makeFolderFrom(ParentFolder(path) + "/." + LastComponent(path) + ".update-", folder);
}

void RemoveFolderTree(const std::string& path) {
    if (!path.empty()) {
        ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

}  // namespace Farrow
