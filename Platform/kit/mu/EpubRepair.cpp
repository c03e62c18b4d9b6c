/*
 * Mends a book's package, contents and encryption files on libxml2 trees, and writes a tree back
 * only when something in it changed. repairPackage does most of the work: it bounds nesting and
 * list lengths, reads the metadata, renames case twins, filters the spine, mends the NCX and
 * finally reorders the manifest. The order matters, because the book's own paths are taken before
 * any rename and the NCX repair uses the filtered spine as a hint. Archive entries are reached
 * through BookFiles, while metadata, spine and warnings gather in PreparedEpub. Node pointers kept
 * in maps and vectors are valid only while the XmlDoc they came from lives.
 */
#include "EpubRepair.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "EpubStyle.h"

namespace qzkit {
namespace {

// "OPS/text/a.xhtml" gives "OPS/text". A path without a slash gives an empty string, which the
// callers take as the archive root.
std::string dirName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string percentDecoded(const std::string& text) {
    return dp::String::urlDecode(dp::String(text)).str();
}

// The archive path MuPDF opens for an href of the package file.
std::string resolveHref(const std::string& packageDir, const std::string& href) {
    // Decoding comes before cleaning, so escaped dots and slashes are resolved too. With the
    // folder "OPS", "../a%20b.xhtml" becomes "OPS/../a b.xhtml" and then "a b.xhtml".
    std::string joined = packageDir.empty() ? href : packageDir + "/" + href;
    return cleanArchivePath(percentDecoded(joined));
}

// The path from folder `from` to archive path `to`.
std::string relativePath(const std::string& from, const std::string& to) {
    // Climbs one folder per call until `from` is a prefix of `to` or empty, so the recursion ends
    // after at most as many steps as `from` has folders. From "a/b" to "a/c/x" the first call adds
    // "../" and the second strips "a/", which gives "../c/x".
    if (from.empty())
        return to;
    std::string prefix = from + "/";
    if (to.compare(0, prefix.size(), prefix) == 0)
        return to.substr(prefix.size());
    return "../" + relativePath(dirName(from), to);
}

// ---- XML ----

struct XmlDocFree {
    // Frees the whole tree with its nodes, so an xmlNode pointer must not outlive the XmlDoc it
    // was taken from.
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

void ignoreMessage(void*, const char*, ...) {}

// libxml2 prints what it tells no parser (an encoding it cannot convert, say); the kit prints
// nothing, and a book file it gave up on is read as not parsed.
class QuietXml {
  public:
    // The generic handler belongs to the library and not to one parser, so the previous handler
    // and its context are saved here and put back by the destructor.
    QuietXml() : m_context(xmlGenericErrorContext), m_handler(xmlGenericError) {
        xmlSetGenericErrorFunc(this, ignoreMessage);
    }
    ~QuietXml() { xmlSetGenericErrorFunc(m_context, m_handler); }
    // A copy would restore the saved handler a second time, at the wrong moment.
    QuietXml(const QuietXml&) = delete;
    QuietXml& operator=(const QuietXml&) = delete;

  private:
    void* m_context;
    xmlGenericErrorFunc m_handler;
};

// Null means the bytes are not well-formed XML, since no recovery option is set. Each caller
// decides whether that refuses the book or just leaves the file as it is.
XmlDoc parseXml(const std::string& bytes) {
    // No entity substitution, no DTD loading, no network: book files are outside input.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // Must stay alive until the parse is over; it is destroyed only after the return value has
    // been built.
    QuietXml quiet;
    return XmlDoc(
        xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "book.xml", nullptr, options));
}

// Compares the local name, so a bound namespace prefix on the element makes no difference. A null
// node and nodes that are not elements give false.
bool named(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Finds the first direct child only, not deeper descendants. A null parent gives null, so lookups
// can be chained without a test in between.
xmlNode* child(xmlNode* parent, const char* name) {
    for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next) {
        if (named(n, name))
            return n;
    }
    return nullptr;
}

// xmlGetProp hands out a copy that has to be freed here. A missing attribute and an empty one both
// come back as an empty string; hasAttribute tells them apart.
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

void setAttribute(xmlNode* node, const char* name, const std::string& value) {
    xmlSetProp(node, reinterpret_cast<const xmlChar*>(name),
               reinterpret_cast<const xmlChar*>(value.c_str()));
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
    // A gap is remembered only once something has been written, and is written only before the
    // next character. Leading and trailing whitespace thus vanish and inner runs shrink to one
    // space: "\n  A \t B\n" becomes "A B".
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

// The result is UTF-8 whatever encoding the file was read in, and its XML declaration says so.
std::string serialise(xmlDoc* doc) {
    xmlChar* memory = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc, &memory, &size, "UTF-8");
    std::string out(memory ? reinterpret_cast<const char*>(memory) : "", memory ? size : 0);
    xmlFree(memory);
    return out;
}

// Reads a file of the book that MuPDF parses as XML, within the nesting bound.
bool readMarkup(BookFiles& files, size_t index, const dp::BookLimits& limits, std::string* bytes,
                std::string* error) {
    // The nesting is measured on the plain bytes, before a parser builds a tree from them. When
    // the read fails the check is skipped, so *error keeps the reason of the read.
    return files.read(index, bytes, error) &&
           checkNesting(*bytes, files.entry(index).name, limits, error);
}

void collectContent(xmlNode* node, std::vector<xmlNode*>& out) {
    // Iterative, and in no particular order: each entry is mended on its own.
    std::vector<xmlNode*> pending{node};
    // `pending` holds the first node of each sibling list still to be walked, and the inner loop
    // follows the siblings. Depth therefore costs heap and not call stack. A null start node
    // yields nothing.
    while (!pending.empty()) {
        xmlNode* n = pending.back();
        pending.pop_back();
        for (; n; n = n->next) {
            if (named(n, "content") && hasAttribute(n, "src"))
                out.push_back(n);
            if (n->children)
                pending.push_back(n->children);
        }
    }
}

// Points NCX entries that name files the archive lacks at the folder where their file is, as
// packagers that flatten paths leave them. The folders of the entries that do resolve come
// first, then those of the spine.
bool repairNcx(size_t index, BookFiles& files, const dp::BookLimits& limits,
               const std::vector<EpubSpineItem>& spine, PreparedEpub* out, std::string* error) {
    std::string bytes;
    if (!readMarkup(files, index, limits, &bytes, error))
        return false;
    XmlDoc doc = parseXml(bytes);
    // An NCX that does not parse is left as it is and does not refuse the book; only a failed read
    // or too deep nesting does.
    if (!doc)
        return true;
    const std::string ncxName = files.entry(index).name;
    const std::string ncxDir = dirName(ncxName);
    std::vector<xmlNode*> contents;
    collectContent(xmlDocGetRootElement(doc.get()), contents);
    std::map<std::string, int> resolvedDirs;
    std::vector<xmlNode*> broken;
    for (xmlNode* content : contents) {
        std::string src = attribute(content, "src");
        // The fragment is no part of the file name and is cut off before the lookup. Without a
        // '#', find gives npos and substr keeps the whole string.
        std::string path = resolveHref(ncxDir, src.substr(0, src.find('#')));
        if (files.locate(path) >= 0) {
            ++resolvedDirs[dirName(path)];
        } else {
            broken.push_back(content);
        }
    }
    // With nothing to mend, the entry keeps its bytes and no warning is added.
    if (broken.empty())
        return true;
    std::vector<std::pair<int, std::string>> byCount;
    // Counts are negated so that an ascending sort puts the most used folder first and settles
    // ties by name. Folders "notes" with 3 entries and "text" with 12 become (-12, "text"), (-3,
    // "notes"). The outcome must be the same on every run, because the repairs feed the stored
    // page model.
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
        // Only the src needs decoding here. The folders come from paths that are decoded already,
        // and a second pass could alter a name that contains '%'.
        std::string file = percentDecoded(src.substr(0, hash));
        std::string fragment = hash == std::string::npos ? "" : src.substr(hash);
        for (const std::string& folder : folders) {
            std::string candidate = cleanArchivePath(folder.empty() ? file : folder + "/" + file);
            if (files.locate(candidate) < 0)
                continue;
            // The first folder that holds the file wins. For "ch1.xhtml#p2" in "OPS/toc.ncx" and
            // the folder "OPS/text", the candidate is "OPS/text/ch1.xhtml" and the new src is
            // "text/ch1.xhtml#p2".
            setAttribute(content, "src", relativePath(ncxDir, candidate) + fragment);
            changed = true;
            break;
        }
    }
    if (changed) {
        // Written back once after the loop, with one warning for the file however many entries
        // were mended.
        files.replace(index, serialise(doc.get()));
        out->warnings.push_back("W_PKG_TOC_REPAIRED " + ncxName);
    }
    return true;
}

// `node` points into the package tree. `href` mirrors that node's attribute, so the two must be
// changed together; `original` stays fixed and serves the warnings and the book's own paths.
struct ManifestItem {
    xmlNode* node;
    std::string href;      // as it stands, after renames
    std::string original;  // as the book has it
};

void readMetadata(xmlNode* package, PreparedEpub* out) {
    xmlNode* metadata = child(package, "metadata");
    // Takes direct children of the metadata element in the Dublin Core namespace, whatever prefix
    // the book binds to it. A title element is stored under "DC.title", repeated elements append
    // to the same list, and empty values are left out.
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
}

// Gives manifest files that MuPDF's case-blind lookup would take for an earlier entry a name of
// their own, and points their hrefs at it. True when an href changed.
bool separateCaseTwins(std::map<std::string, ManifestItem>& manifest, const std::string& packageDir,
                       BookFiles& files, PreparedEpub* out) {
    bool changed = false;
    // Several manifest ids may name the same entry. This map makes sure the entry is renamed and
    // warned about once, and that later items naming it get the same new name.
    std::map<size_t, std::string> renamed;
    for (auto& item : manifest) {
        const std::string href = item.second.href;
        const size_t hash = href.find('#');
        const std::string path = resolveHref(packageDir, href.substr(0, hash));
        const int index = files.locate(path);
        if (index < 0 || !files.hidden(static_cast<size_t>(index)))
            continue;
        auto done = renamed.find(static_cast<size_t>(index));
        if (done == renamed.end()) {
            done = renamed.emplace(index, files.renameApart(static_cast<size_t>(index))).first;
            out->warnings.push_back("W_PKG_NAME_CASE " + path);
        }
        // The fragment is put back on the new name, since the spine pass in repairPackage still
        // has to see it.
        item.second.href = relativePath(packageDir, done->second) +
                           (hash == std::string::npos ? "" : href.substr(hash));
        setAttribute(item.second.node, "href", item.second.href);
        changed = true;
    }
    return changed;
}

// Counts direct children only. A null parent gives 0, so a package without a manifest or spine
// passes the limits.
size_t countChildren(xmlNode* parent, const char* name) {
    size_t count = 0;
    for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next) count += named(n, name);
    return count;
}

// Moves the spine's manifest items to the front of the manifest, in spine order, when MuPDF's
// walk from the manifest's start for every itemref would take long: the walk then ends within
// the spine's length. Nothing else of the package changes; true when the manifest was reordered.
bool spineItemsFirst(xmlNode* manifestNode, xmlNode* spine,
                     const std::map<std::string, ManifestItem>& manifest) {
    // The walk is estimated by adding up the positions of the items the spine names. A spine of
    // 1,000 items in manifest order costs 1 + 2 + ... + 1,000 = 500,500 steps and stays below the
    // bound of 1,048,576; 2,000 items in order cost 2,001,000 and trigger the reordering.
    constexpr uint64_t kCheapWalk = 1u << 20;  // steps of the walk that cost nothing to notice
    if (!manifestNode || !spine)
        return false;
    std::map<const xmlNode*, uint64_t> position;
    uint64_t at = 0;
    // Positions start at 1 and count item elements only, so whitespace text between them adds
    // nothing.
    for (xmlNode* n = manifestNode->children; n; n = n->next) {
        if (named(n, "item"))
            position[n] = ++at;
    }
    std::vector<xmlNode*> order;
    std::set<const xmlNode*> placed;
    uint64_t steps = 0;
    for (xmlNode* ref = spine->children; ref; ref = ref->next) {
        if (!named(ref, "itemref"))
            continue;
        auto it = manifest.find(attribute(ref, "idref"));
        if (it == manifest.end()) {
            steps += at;  // the whole walk, for nothing
            continue;
        }
        steps += position[it->second.node];
        // An item named by several itemrefs adds steps each time but is moved only once, to the
        // place of its first use.
        if (placed.insert(it->second.node).second)
            order.push_back(it->second.node);
    }
    if (steps <= kCheapWalk)
        return false;
    // `first` is the node before which the next spine item goes. With children A B C and the order
    // C, A: C is put before A, then A is already in place and the mark moves on to B, which leaves
    // C A B.
    xmlNode* first = manifestNode->children;
    for (xmlNode* item : order) {
        if (item == first) {
            first = first->next;
            continue;
        }
        xmlUnlinkNode(item);
        if (first)
            xmlAddPrevSibling(first, item);
        else
            xmlAddChild(manifestNode, item);
    }
    return true;
}

}  // namespace

bool checkNesting(const std::string& markup, const std::string& path, const dp::BookLimits& limits,
                  std::string* error) {
    // elementDepth looks for single-byte '<' characters, so UTF-16 markup has to be converted
    // first or its tags would go unseen.
    const std::string text = utf8FromUtf16(markup);
    // The scan stops as soon as it passes the limit, so a larger result says only that the limit
    // was exceeded and not how deep the markup goes.
    const uint32_t depth = elementDepth(text, limits.maxElementDepth);
    if (depth <= limits.maxElementDepth)
        return true;
    *error = "F_BOOK_LIMIT maxElementDepth " + path + " nests elements deeper than " +
             std::to_string(limits.maxElementDepth);
    return false;
}

bool findPackagePath(BookFiles& files, const dp::BookLimits& limits, std::string* path,
                     std::string* error) {
    // Cleared first, so that true with an empty path tells the caller that no package was named:
    // the container is missing, does not parse, or has no rootfile with a full-path.
    path->clear();
    int index = files.locate("META-INF/container.xml");
    if (index < 0)
        return true;
    std::string bytes;
    if (!readMarkup(files, static_cast<size_t>(index), limits, &bytes, error))
        return false;
    XmlDoc doc = parseXml(bytes);
    if (!doc)
        return true;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    xmlNode* rootfiles = named(root, "container") ? child(root, "rootfiles") : nullptr;
    // The first rootfile with a non-empty full-path wins. The path is returned as the book writes
    // it, neither decoded nor cleaned.
    for (xmlNode* n = rootfiles ? rootfiles->children : nullptr; n; n = n->next) {
        if (named(n, "rootfile")) {
            *path = attribute(n, "full-path");
            if (!path->empty())
                return true;
        }
    }
    return true;
}

// Results are appended to *out, so it should come in fresh. On false packageBytes is untouched,
// but *out and `files` may already carry part of the work, and the book has to be given up.
bool repairPackage(std::string& packageBytes, const std::string& packagePath, BookFiles& files,
                   const dp::BookLimits& limits, PreparedEpub* out, std::string* error) {
    if (!checkNesting(packageBytes, packagePath, limits, error))
        return false;
    XmlDoc doc = parseXml(packageBytes);
    if (!doc) {
        *error = "F_BAD_DOCUMENT cannot parse the package file " + packagePath;
        return false;
    }
    const std::string packageDir = dirName(packagePath);
    bool changed = false;
    xmlNode* package = xmlDocGetRootElement(doc.get());
    // Another root element is no error: the bytes stay as they are, and metadata and spine stay
    // empty.
    if (!named(package, "package"))
        return true;
    readMetadata(package, out);

    // MuPDF finds each itemref's file by walking the manifest from its start: both lists are
    // bounded before it sees them.
    xmlNode* manifestNode = child(package, "manifest");
    xmlNode* spine = child(package, "spine");
    // Counts the raw lists, including items without an id and repeated ids that the map below
    // leaves out, since those lengthen the walk as well.
    const size_t manifestItems = countChildren(manifestNode, "item");
    const size_t spineItems = countChildren(spine, "itemref");
    if (manifestItems > limits.maxManifestItems) {
        *error = "F_BOOK_LIMIT maxManifestItems " + packagePath + " lists " +
                 std::to_string(manifestItems) + " manifest items, more than " +
                 std::to_string(limits.maxManifestItems);
        return false;
    }
    if (spineItems > limits.maxSpineItems) {
        *error = "F_BOOK_LIMIT maxSpineItems " + packagePath + " lists " +
                 std::to_string(spineItems) + " spine items, more than " +
                 std::to_string(limits.maxSpineItems);
        return false;
    }

    std::map<std::string, ManifestItem> manifest;
    for (xmlNode* n = manifestNode ? manifestNode->children : nullptr; n; n = n->next) {
        if (!named(n, "item"))
            continue;
        std::string id = attribute(n, "id");
        // The first item with an id wins. An item without an id cannot be named by an itemref.
        if (id.empty() || manifest.count(id))
            continue;
        std::string href = attribute(n, "href");
        manifest[id] = ManifestItem{n, href, href};
    }
    // Keep the book's own paths for the spine: they are in stored positions.
    std::map<std::string, std::string> bookPaths;
    for (const auto& item : manifest) {
        const std::string& href = item.second.original;
        bookPaths[item.first] = resolveHref(packageDir, href.substr(0, href.find('#')));
    }
    // Runs after bookPaths is filled, so a rename changes the href in the package but not the path
    // reported for the spine. The |= operator always calls its right side, even when `changed` is
    // already true.
    changed |= separateCaseTwins(manifest, packageDir, files, out);

    // Collected up front because the loop below frees dropped itemrefs, and following `next` from
    // a freed node would read released memory.
    std::vector<xmlNode*> itemrefs;
    for (xmlNode* n = spine ? spine->children : nullptr; n; n = n->next) {
        if (named(n, "itemref"))
            itemrefs.push_back(n);
    }

    // Files the spine names without a fragment.
    std::set<std::string> plainFiles;
    // Needs a pass of its own, because the plain itemref may come after the one with a fragment.
    for (xmlNode* ref : itemrefs) {
        auto it = manifest.find(attribute(ref, "idref"));
        if (it != manifest.end() && it->second.href.find('#') == std::string::npos) {
            plainFiles.insert(bookPaths[it->first]);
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
            path = bookPaths[it->first];
            if (hash != std::string::npos) {
                const std::string& original = it->second.original;
                // For "a.xhtml#x" followed by "a.xhtml" the first is dropped in favour of the
                // plain one. For "a.xhtml#x" followed by "a.xhtml#y" the first is stripped to
                // "a.xhtml" and kept, and the second is dropped.
                if (plainFiles.count(path) || kept.count(path)) {
                    drop = "W_PKG_SPINE_FRAGMENT " + original;
                } else {
                    // The map entry and the attribute change together, so a later itremref to the
                    // same item already sees a plain href.
                    it->second.href = href.substr(0, hash);
                    setAttribute(it->second.node, "href", it->second.href);
                    out->warnings.push_back("W_PKG_SPINE_FRAGMENT " + original);
                    changed = true;
                }
            }
            // Tested only when the itemref is not being dropped already, so each dropped one gives
            // a single warning.
            if (drop.empty() && files.locate(path) < 0)
                drop = "W_PKG_SPINE_ITEM_MISSING " + path;
        }
        if (!drop.empty()) {
            out->warnings.push_back(drop);
            // xmlFreeNode does not detach a node from its parent, so it must be unlinked first or
            // the tree would keep a dangling pointer.
            xmlUnlinkNode(ref);
            xmlFreeNode(ref);
            changed = true;
            continue;
        }
        kept.insert(path);
        // Entries are pushed in step with the itemrefs left in the package, so both lists have the
        // same order. The locate result is a valid index here, as a missing file was dropped
        // above.
        out->spine.push_back(EpubSpineItem{path, files.entry(files.locate(path)).size});
    }

    if (spine && hasAttribute(spine, "toc")) {
        auto it = manifest.find(attribute(spine, "toc"));
        // The toc attribute holds a manifest id. When that id or its file is not found there is
        // simply no contents file to repair.
        int ncx = it == manifest.end() ? -1 : files.locate(bookPaths[it->first]);
        if (ncx >= 0 && !repairNcx(static_cast<size_t>(ncx), files, limits, out->spine, out, error))
            return false;
    }

    // A page map the package names but that cannot be read.
    if (spine && hasAttribute(spine, "page-map")) {
        auto it = manifest.find(attribute(spine, "page-map"));
        std::string path =
            it == manifest.end() ? attribute(spine, "page-map") : bookPaths[it->first];
        int map = it == manifest.end() ? -1 : files.locate(path);
        std::string bytes;
        // The reason of a failed read is discarded, because an unreadable page map leads to a
        // warning only and does not refuse the book.
        std::string ignored;
        if (map < 0 || !files.read(static_cast<size_t>(map), &bytes, &ignored) ||
            !parseXml(bytes)) {
            out->warnings.push_back("W_PKG_PAGEMAP_UNREADABLE " + path);
        }
    }
    // Comes last, so that it counts only the itemrefs that are left. It moves nodes without
    // freeing them, so the pointers in `manifest` stay valid.
    changed |= spineItemsFirst(manifestNode, spine, manifest);
    // A package that needed no repair keeps its original bytes instead of being serialised again.
    if (changed)
        packageBytes = serialise(doc.get());
    return true;
}

void dropFontObfuscation(BookFiles& files, PreparedEpub* out) {
    int index = files.locate("META-INF/encryption.xml");
    std::string bytes;
    std::string ignored;
    if (index < 0 || !files.read(static_cast<size_t>(index), &bytes, &ignored))
        return;
    // No book limits are passed in here, so the bound is fixed. A file nested deeper than 64 is
    // left in place instead of refusing the book.
    if (elementDepth(bytes, 64) > 64)
        return;
    XmlDoc doc = parseXml(bytes);
    if (!doc)
        return;
    int methods = 0;
    bool fontsOnly = true;
    std::vector<xmlNode*> pending{xmlDocGetRootElement(doc.get())};
    while (!pending.empty() && fontsOnly) {
        xmlNode* n = pending.back();
        pending.pop_back();
        for (; n; n = n->next) {
            if (named(n, "EncryptionMethod")) {
                std::string algorithm = attribute(n, "Algorithm");
                // A single method other than these two means that more than fonts may be
                // encrypted, so the file must stay. The break leaves only the inner loop; the
                // cleared flag then ends the outer one.
                if (algorithm != "http://www.idpf.org/2008/embedding" &&
                    algorithm != "http://ns.adobe.com/pdf/enc#RC") {
                    fontsOnly = false;
                    break;
                }
                ++methods;
            }
            if (n->children)
                pending.push_back(n->children);
        }
    }
    // A file that names no encryption method at all is kept too.
    if (!fontsOnly || methods == 0)
        return;
    // The name is taken before the entry is removed.
    out->warnings.push_back("W_PKG_FONT_OBFUSCATION " +
                            files.entry(static_cast<size_t>(index)).name);
    files.remove(static_cast<size_t>(index));
}

std::string cleanArchivePath(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    bool absolute = !path.empty() && path[0] == '/';
    // The bound is inclusive so that the part after the last slash is handled too. An empty part
    // is skipped, so "a/" gives "a" and an empty path gives an empty string.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (part == "..") {
            // A ".." removes the part before it, unless that is itself a ".." that had to be kept.
            // "OPS/a/../b" gives "OPS/b" and "../../x" stays as it is, while "/../x" gives "/x",
            // because an absolute path cannot climb above its root.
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

}  // namespace qzkit
