#include "EpubPackage.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "../KitEngine.h"
#include "MuBridge.h"

namespace qzkit {
namespace {

// ---- small text helpers ----

bool endsWithNoCase(const std::string& text, const char* suffix) {
    size_t n = strlen(suffix);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

std::string dirName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string percentDecoded(const std::string& text) {
    return dp::String::urlDecode(dp::String(text)).str();
}

// The archive path MuPDF opens for an href of the package file.
std::string resolveHref(const std::string& packageDir, const std::string& href) {
    std::string joined = packageDir.empty() ? href : packageDir + "/" + href;
    return cleanArchivePath(percentDecoded(joined));
}

// ---- XML ----

struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

XmlDoc parseXml(const std::string& bytes) {
    // No entity substitution, no DTD loading, no network: book files are outside input.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    return XmlDoc(
        xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "book.xml", nullptr, options));
}

bool named(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

xmlNode* child(xmlNode* parent, const char* name) {
    for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next) {
        if (named(n, name))
            return n;
    }
    return nullptr;
}

std::string attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value)
        return std::string();
    std::string out(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return out;
}

bool hasAttribute(xmlNode* node, const char* name) {
    return xmlHasProp(node, reinterpret_cast<const xmlChar*>(name)) != nullptr;
}

std::string textOf(xmlNode* node) {
    // The element's own text only: entity references are not expanded.
    std::string out;
    for (xmlNode* n = node->children; n; n = n->next) {
        if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content) {
            out += reinterpret_cast<const char*>(n->content);
        }
    }
    // Collapse the whitespace a pretty-printed package puts around values.
    std::string collapsed;
    bool space = false;
    for (char c : out) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            space = !collapsed.empty();
            continue;
        }
        if (space)
            collapsed.push_back(' ');
        space = false;
        collapsed.push_back(c);
    }
    return collapsed;
}

std::string serialise(xmlDoc* doc) {
    xmlChar* memory = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &memory, &size, "UTF-8");
    std::string out(memory ? reinterpret_cast<const char*>(memory) : "", memory ? size : 0);
    xmlFree(memory);
    return out;
}

// ---- archive ----

struct Entry {
    std::string name;
    std::string bytes;
    uint64_t originalSize;
};

struct ZipClose {
    void operator()(qzmu_zip* zip) const { qzmu_zip_close(zip); }
};

bool readArchive(const std::string& original, std::vector<Entry>& entries, std::string* error) {
    qzmu_zip* raw = nullptr;
    if (qzmu_zip_open(reinterpret_cast<const unsigned char*>(original.data()), original.size(),
                      &raw) != 0) {
        *error = std::string("F_BAD_DOCUMENT ") + qzmu_error();
        return false;
    }
    std::unique_ptr<qzmu_zip, ZipClose> zip(raw);
    int count = 0;
    if (qzmu_zip_count(zip.get(), &count) != 0) {
        *error = std::string("F_BAD_DOCUMENT ") + qzmu_error();
        return false;
    }
    std::set<std::string> seen;
    for (int i = 0; i < count; ++i) {
        const char* name = qzmu_zip_name(zip.get(), i);
        // Folder entries cannot be read; their files come as entries of their own.
        if (!name || !*name || name[strlen(name) - 1] == '/')
            continue;
        if (!seen.insert(name).second)
            continue;
        unsigned char* data = nullptr;
        size_t length = 0;
        if (qzmu_zip_read(zip.get(), name, &data, &length) != 0) {
            *error = std::string("F_BAD_DOCUMENT ") + qzmu_error();
            return false;
        }
        Entry entry;
        entry.name = name;
        entry.bytes.assign(reinterpret_cast<const char*>(data), length);
        entry.originalSize = length;
        qzmu_free(data);
        entries.push_back(std::move(entry));
    }
    return true;
}

bool writeArchive(std::vector<Entry>& entries, std::string& out, std::string* error) {
    qzmu_zip_writer* writer = nullptr;
    if (qzmu_zipw_new(&writer) != 0) {
        *error = std::string("F_BAD_DOCUMENT ") + qzmu_error();
        return false;
    }
    // The mimetype entry goes first, as readers expect.
    std::stable_partition(entries.begin(), entries.end(),
                          [](const Entry& e) { return e.name == "mimetype"; });
    for (const Entry& entry : entries) {
        // Stored, not deflated: the archive lives in memory and is read many times.
        if (qzmu_zipw_add(writer, entry.name.c_str(),
                          reinterpret_cast<const unsigned char*>(entry.bytes.data()),
                          entry.bytes.size(), 0) != 0) {
            *error = std::string("F_BAD_DOCUMENT ") + qzmu_error();
            qzmu_zipw_drop(writer);
            return false;
        }
    }
    unsigned char* data = nullptr;
    size_t length = 0;
    if (qzmu_zipw_finish(writer, &data, &length) != 0) {
        *error = std::string("F_BAD_DOCUMENT ") + qzmu_error();
        return false;
    }
    out.assign(reinterpret_cast<const char*>(data), length);
    qzmu_free(data);
    return true;
}

Entry* findEntry(std::vector<Entry>& entries, const std::string& name) {
    for (Entry& entry : entries) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

// ---- package file ----

std::string packagePathOf(std::vector<Entry>& entries) {
    Entry* container = findEntry(entries, "META-INF/container.xml");
    if (!container)
        return std::string();
    XmlDoc doc = parseXml(container->bytes);
    if (!doc)
        return std::string();
    xmlNode* root = xmlDocGetRootElement(doc.get());
    xmlNode* rootfiles = named(root, "container") ? child(root, "rootfiles") : nullptr;
    for (xmlNode* n = rootfiles ? rootfiles->children : nullptr; n; n = n->next) {
        if (named(n, "rootfile")) {
            std::string path = attribute(n, "full-path");
            if (!path.empty())
                return path;
        }
    }
    return std::string();
}

// The path from folder `from` to archive path `to`.
std::string relativePath(const std::string& from, const std::string& to) {
    if (from.empty())
        return to;
    std::string prefix = from + "/";
    if (to.compare(0, prefix.size(), prefix) == 0)
        return to.substr(prefix.size());
    return "../" + relativePath(dirName(from), to);
}

void collectContent(xmlNode* node, std::vector<xmlNode*>& out) {
    for (xmlNode* n = node; n; n = n->next) {
        if (named(n, "content") && hasAttribute(n, "src"))
            out.push_back(n);
        collectContent(n->children, out);
    }
}

// Points NCX entries that name files the archive lacks at the folder where their file is, as
// packagers that flatten paths leave them. The folders of the entries that do resolve come
// first, then those of the spine.
void repairNcx(Entry& ncx, std::vector<Entry>& entries, const std::vector<EpubSpineItem>& spine,
               PreparedEpub* out) {
    XmlDoc doc = parseXml(ncx.bytes);
    if (!doc)
        return;
    const std::string ncxDir = dirName(ncx.name);
    std::vector<xmlNode*> contents;
    collectContent(xmlDocGetRootElement(doc.get()), contents);
    std::map<std::string, int> resolvedDirs;
    std::vector<xmlNode*> broken;
    for (xmlNode* content : contents) {
        std::string src = attribute(content, "src");
        std::string path = resolveHref(ncxDir, src.substr(0, src.find('#')));
        if (findEntry(entries, path)) {
            ++resolvedDirs[dirName(path)];
        } else {
            broken.push_back(content);
        }
    }
    if (broken.empty())
        return;
    std::vector<std::pair<int, std::string>> byCount;
    for (const auto& dir : resolvedDirs) byCount.emplace_back(-dir.second, dir.first);
    std::sort(byCount.begin(), byCount.end());
    std::vector<std::string> folders;
    for (const auto& dir : byCount) folders.push_back(dir.second);
    for (const EpubSpineItem& item : spine) {
        std::string folder = dirName(item.path);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
        }
    }
    bool changed = false;
    for (xmlNode* content : broken) {
        std::string src = attribute(content, "src");
        size_t hash = src.find('#');
        std::string file = percentDecoded(src.substr(0, hash));
        std::string fragment = hash == std::string::npos ? "" : src.substr(hash);
        for (const std::string& folder : folders) {
            std::string candidate = cleanArchivePath(folder.empty() ? file : folder + "/" + file);
            if (!findEntry(entries, candidate))
                continue;
            std::string fixed = relativePath(ncxDir, candidate) + fragment;
            xmlSetProp(content, reinterpret_cast<const xmlChar*>("src"),
                       reinterpret_cast<const xmlChar*>(fixed.c_str()));
            changed = true;
            break;
        }
    }
    if (!changed)
        return;
    ncx.bytes = serialise(doc.get());
    out->warnings.push_back("W_PKG_TOC_REPAIRED " + ncx.name);
}

struct ManifestItem {
    xmlNode* node;
    std::string href;
    std::string mediaType;
};

// Repairs the spine and reads the metadata. True when the package file was changed.
bool repairPackage(xmlDoc* doc, const std::string& packageDir, std::vector<Entry>& entries,
                   PreparedEpub* out) {
    bool changed = false;
    xmlNode* package = xmlDocGetRootElement(doc);
    if (!named(package, "package"))
        return false;
    xmlNode* metadata = child(package, "metadata");
    for (xmlNode* n = metadata ? metadata->children : nullptr; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || !n->ns || !n->ns->href)
            continue;
        if (xmlStrcmp(n->ns->href,
                      reinterpret_cast<const xmlChar*>("http://purl.org/dc/elements/1.1/")) != 0) {
            continue;
        }
        std::string value = textOf(n);
        if (!value.empty()) {
            out->metadata["DC." + std::string(reinterpret_cast<const char*>(n->name))].push_back(
                value);
        }
    }

    std::map<std::string, ManifestItem> manifest;
    xmlNode* manifestNode = child(package, "manifest");
    for (xmlNode* n = manifestNode ? manifestNode->children : nullptr; n; n = n->next) {
        if (!named(n, "item"))
            continue;
        std::string id = attribute(n, "id");
        if (id.empty() || manifest.count(id))
            continue;
        manifest[id] = ManifestItem{n, attribute(n, "href"), attribute(n, "media-type")};
    }

    xmlNode* spine = child(package, "spine");
    std::vector<xmlNode*> itemrefs;
    for (xmlNode* n = spine ? spine->children : nullptr; n; n = n->next) {
        if (named(n, "itemref"))
            itemrefs.push_back(n);
    }

    // Files the spine names without a fragment.
    std::set<std::string> plainFiles;
    for (xmlNode* ref : itemrefs) {
        auto it = manifest.find(attribute(ref, "idref"));
        if (it != manifest.end() && it->second.href.find('#') == std::string::npos) {
            plainFiles.insert(resolveHref(packageDir, it->second.href));
        }
    }

    std::set<std::string> kept;
    for (xmlNode* ref : itemrefs) {
        std::string idref = attribute(ref, "idref");
        auto it = manifest.find(idref);
        std::string drop;
        std::string path;
        if (it == manifest.end()) {
            drop = "W_PKG_SPINE_ITEM_MISSING " + idref;
        } else {
            std::string href = it->second.href;
            size_t hash = href.find('#');
            if (hash != std::string::npos) {
                std::string file = href.substr(0, hash);
                path = resolveHref(packageDir, file);
                if (plainFiles.count(path) || kept.count(path)) {
                    drop = "W_PKG_SPINE_FRAGMENT " + href;
                } else {
                    xmlSetProp(it->second.node, reinterpret_cast<const xmlChar*>("href"),
                               reinterpret_cast<const xmlChar*>(file.c_str()));
                    it->second.href = file;
                    out->warnings.push_back("W_PKG_SPINE_FRAGMENT " + href);
                    changed = true;
                }
            } else {
                path = resolveHref(packageDir, href);
            }
            if (drop.empty() && !findEntry(entries, path)) {
                drop = "W_PKG_SPINE_ITEM_MISSING " + path;
            }
        }
        if (!drop.empty()) {
            out->warnings.push_back(drop);
            xmlUnlinkNode(ref);
            xmlFreeNode(ref);
            changed = true;
            continue;
        }
        kept.insert(path);
        out->spine.push_back(EpubSpineItem{path, findEntry(entries, path)->originalSize});
    }

    if (spine && hasAttribute(spine, "toc")) {
        auto it = manifest.find(attribute(spine, "toc"));
        Entry* ncx = it == manifest.end()
                         ? nullptr
                         : findEntry(entries, resolveHref(packageDir, it->second.href));
        if (ncx)
            repairNcx(*ncx, entries, out->spine, out);
    }

    // A page map the package names but cannot be read.
    if (spine && hasAttribute(spine, "page-map")) {
        auto it = manifest.find(attribute(spine, "page-map"));
        std::string path = it == manifest.end() ? attribute(spine, "page-map")
                                                : resolveHref(packageDir, it->second.href);
        Entry* map = it == manifest.end() ? nullptr : findEntry(entries, path);
        if (!map || !parseXml(map->bytes))
            out->warnings.push_back("W_PKG_PAGEMAP_UNREADABLE " + path);
    }
    return changed;
}

bool onlyObfuscatesFonts(const std::string& encryptionXml) {
    XmlDoc doc = parseXml(encryptionXml);
    if (!doc)
        return false;
    int methods = 0;
    std::function<bool(xmlNode*)> walk = [&](xmlNode* node) {
        for (xmlNode* n = node; n; n = n->next) {
            if (named(n, "EncryptionMethod")) {
                std::string algorithm = attribute(n, "Algorithm");
                if (algorithm != "http://www.idpf.org/2008/embedding" &&
                    algorithm != "http://ns.adobe.com/pdf/enc#RC") {
                    return false;
                }
                ++methods;
            }
            if (!walk(n->children))
                return false;
        }
        return true;
    };
    return walk(xmlDocGetRootElement(doc.get())) && methods > 0;
}

bool isXhtml(const std::string& name, const std::set<std::string>& xhtmlPaths) {
    return xhtmlPaths.count(name) || endsWithNoCase(name, ".xhtml") ||
           endsWithNoCase(name, ".html") || endsWithNoCase(name, ".htm");
}

bool isUtf16(const std::string& bytes) {
    return bytes.size() >= 2 && ((static_cast<unsigned char>(bytes[0]) == 0xFF &&
                                  static_cast<unsigned char>(bytes[1]) == 0xFE) ||
                                 (static_cast<unsigned char>(bytes[0]) == 0xFE &&
                                  static_cast<unsigned char>(bytes[1]) == 0xFF));
}

// ---- fonts of the user style sheet ----

const char kFontFolder[] = "__qzkit/fonts/";

bool isFontPath(const std::string& path) {
    return endsWithNoCase(path, ".ttf") || endsWithNoCase(path, ".otf") ||
           endsWithNoCase(path, ".ttc") || endsWithNoCase(path, ".cff");
}

// Copies fonts the style sheet names by absolute local path into the archive and points the
// URLs at the copies, relative to the XHTML file that carries the style.
std::string relocateFonts(const std::string& css, const std::string& xhtmlPath,
                          std::vector<Entry>& entries, std::map<std::string, std::string>& fonts) {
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
                // A font larger than this is not one a style sheet should name.
                if (readWholeFile(local, bytes, nullptr) && bytes.size() < (64u << 20)) {
                    std::string base = local.substr(local.rfind('/') + 1);
                    std::string name = kFontFolder + std::to_string(fonts.size()) + "-" + base;
                    entries.push_back(Entry{name, bytes, bytes.size()});
                    known = fonts.emplace(local, name).first;
                }
            }
            if (known != fonts.end())
                replacement = "\"" + up + known->second + "\"";
        }
        out += replacement;
        pos = close;
    }
    out.append(css, pos, std::string::npos);
    return out;
}

}  // namespace

std::string cleanArchivePath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    bool absolute = !path.empty() && path[0] == '/';
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '/';
        out += parts[i];
    }
    return out;
}

std::string stripSoftHyphens(const std::string& xhtml) {
    std::string out;
    out.reserve(xhtml.size());
    for (size_t i = 0; i < xhtml.size();) {
        unsigned char c = static_cast<unsigned char>(xhtml[i]);
        if (c == 0xC2 && i + 1 < xhtml.size() && static_cast<unsigned char>(xhtml[i + 1]) == 0xAD) {
            i += 2;
            continue;
        }
        if (c == '&') {
            size_t semi = xhtml.find(';', i);
            if (semi != std::string::npos && semi - i <= 12) {
                std::string name = xhtml.substr(i + 1, semi - i - 1);
                bool shy = strcasecmp(name.c_str(), "shy") == 0;
                if (!shy && name.size() > 1 && name[0] == '#') {
                    char* end = nullptr;
                    bool hex = name[1] == 'x' || name[1] == 'X';
                    const char* digits = name.c_str() + (hex ? 2 : 1);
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
    for (size_t at; (at = safe.find("]]>")) != std::string::npos;) safe.replace(at, 3, "]] >");
    std::string style = "<style type=\"text/css\">/*<![CDATA[*/\n" + safe + "\n/*]]>*/</style>";
    auto findNoCase = [&](const char* needle) -> size_t {
        size_t n = strlen(needle);
        for (size_t i = 0; i + n <= xhtml.size(); ++i) {
            if (strncasecmp(xhtml.c_str() + i, needle, n) == 0)
                return i;
        }
        return std::string::npos;
    };
    size_t at = findNoCase("</head>");
    if (at != std::string::npos)
        return xhtml.substr(0, at) + style + xhtml.substr(at);
    at = findNoCase("<body");
    if (at != std::string::npos) {
        return xhtml.substr(0, at) + "<head>" + style + "</head>" + xhtml.substr(at);
    }
    return xhtml;
}

bool prepareEpub(const std::string& original, const EpubHooks& hooks, PreparedEpub* out,
                 std::string* error) {
    std::vector<Entry> entries;
    if (!readArchive(original, entries, error))
        return false;
    out->packagePath = packagePathOf(entries);
    Entry* package = out->packagePath.empty() ? nullptr : findEntry(entries, out->packagePath);
    if (!package) {
        *error = "F_BAD_DOCUMENT cannot find the package file of the EPUB";
        return false;
    }
    const std::string packageDir = dirName(out->packagePath);

    if (hooks.replaceResource)
        hooks.replaceResource(package->name, package->bytes);
    XmlDoc opf = parseXml(package->bytes);
    if (!opf) {
        *error = "F_BAD_DOCUMENT cannot parse the package file " + out->packagePath;
        return false;
    }
    if (repairPackage(opf.get(), packageDir, entries, out)) {
        package = findEntry(entries, out->packagePath);
        package->bytes = serialise(opf.get());
    }

    std::set<std::string> xhtmlPaths;
    for (const EpubSpineItem& item : out->spine) xhtmlPaths.insert(item.path);

    Entry* encryption = findEntry(entries, "META-INF/encryption.xml");
    if (encryption && onlyObfuscatesFonts(encryption->bytes)) {
        out->warnings.push_back("W_PKG_FONT_OBFUSCATION META-INF/encryption.xml");
        entries.erase(entries.begin() + (encryption - entries.data()));
    }

    std::map<std::string, std::string> fonts;
    const size_t bookEntries = entries.size();
    for (size_t i = 0; i < bookEntries; ++i) {
        // Copy the name: relocateFonts may grow the vector.
        const std::string name = entries[i].name;
        if (name == out->packagePath)
            continue;
        if (endsWithNoCase(name, ".opf") || endsWithNoCase(name, ".css")) {
            if (hooks.replaceResource)
                hooks.replaceResource(name, entries[i].bytes);
        } else if (isXhtml(name, xhtmlPaths) && !isUtf16(entries[i].bytes)) {
            std::string text = stripSoftHyphens(entries[i].bytes);
            std::string css;
            if (hooks.userStyle && hooks.userStyle(name, css) && !css.empty()) {
                css = relocateFonts(css, name, entries, fonts);
                text = injectStyle(text, css);
            }
            entries[i].bytes.swap(text);
        }
    }
    return writeArchive(entries, out->archive, error);
}

}  // namespace qzkit
