// The table of contents and page list of a document, and their per-EAN cache, the docExtras
// file: one line of XML holding a tocItem element per contents entry and a pageInfo element
// per page.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "ClientAnalytics.h"
#include "File.h"
#include "Logger.h"
#include "StringUtils.h"
#include "TextModel.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_GlueServices.h"
#include "VeskU_XMLParser.h"

namespace {

const char kGlue[] = "GLUE";

// A hostile book's contents must not exhaust the stack or memory.
constexpr int kMaxTocDepth = 256;
constexpr size_t kMaxTocEntries = 100000;

// Attribute text: the encoded form, with invalid UTF-8 and characters XML cannot hold made
// U+FFFD, and tab, line feed and carriage return as references so that they read back as
// themselves (a parser turns them into blanks in an attribute).
std::string attributeText(const std::string& text) {
    std::string valid;
    valid.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        size_t length = qzkit::decodeUtf8At(bytes, text.size(), i, c);
        // A bad byte is replaced and skipped alone, so decoding resumes at the next one: "a",
        // 0xFF, "b" keeps both letters with one U+FFFD between them. U+FFFE and U+FFFF decode
        // properly and are replaced as whole characters.
        if (length == 0 || c == 0xFFFE || c == 0xFFFF) {
            qzkit::appendUtf8(valid, 0xFFFD);
            i += length == 0 ? 1 : length;
            continue;
        }
        valid.append(text, i, length);
        i += length;
    }
    std::string encoded = QZUtil::xmlEncode(valid);
    std::string out;
    out.reserve(encoded.size());
    // The references go in after xmlEncode has run, so it does not get to see their ampersands.
    for (char c : encoded) {
        if (c == '\t') {
            out += "&#x09;";
        } else if (c == '\n') {
            out += "&#x0a;";
        } else if (c == '\r') {
            out += "&#x0d;";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void appendAttribute(std::string& out, const char* name, const std::string& value) {
    out += ' ';
    out += name;
    out += "=\"";
    // The value is written as given: free text must have gone through attributeText before, while
    // plain numbers need no encoding.
    out += value;
    out += '"';
}

std::string doubleText(double value) {
    char buffer[64];
    // A double needs at most 17 significant digits to read back as the same value, so 20 are
    // enough. to_chars and from_chars ignore the locale, so the decimal sign stays a point on
    // every machine.
    auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 20);
    return std::string(buffer, written.ptr);
}

// A missing or malformed number reads as 0, as an empty attribute does.
double readDouble(const std::string& text) {
    double value = 0.0;
    // Reading stops at the first character that does not fit, so "12abc" gives 12. A value out of
    // range counts as failed and gives 0.
    auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    return parsed.ec == std::errc() ? value : 0.0;
}

template <typename T>
T readInteger(const std::string& text) {
    T value = 0;
    // For the unsigned types a minus sign is malformed, so "-1" reads as 0, as does a number too
    // large for T.
    auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    return parsed.ec == std::errc() ? value : 0;
}

std::string attribute(const std::map<std::string, std::string>& attributes, const char* name) {
    auto it = attributes.find(name);
    return it == attributes.end() ? std::string() : it->second;
}

// Adds entries to the caller's lists while it reads, so the lists may be partly filled when an
// error turns up. The caller must check isError and complete before it uses them.
class ExtrasXMLParser : public VeskU_XMLParser {
  public:
    ExtrasXMLParser(std::vector<VeskU_BookLocationItem>* toc, std::vector<VeskU_PageInfo>* pages)
        : VeskU_XMLParser(true), m_toc(toc), m_pages(pages) {}

    void startElementSAX(const unsigned char* name, const unsigned char** atts) override {
        // Pushed before the path tests, which include the current element; endElementSAX takes it
        // off again.
        pushXPath(name);
        std::map<std::string, std::string> attributes;
        if (atts)
            loadAttributes(attributes, atts);
        // The full path is compared, so an element of the same name elsewhere in the file is
        // passed over.
        if (isXPath("/docExtras/toc/tocItem")) {
            dpdoc::PagePosition position;
            position.p = readDouble(attribute(attributes, "pagePosition_p"));
            position.sp1 = readInteger<uint64_t>(attribute(attributes, "pagePosition_sp1"));
            position.sp2 = readInteger<uint64_t>(attribute(attributes, "pagePosition_sp2"));
            m_toc->emplace_back(readInteger<int32_t>(attribute(attributes, "level")), position,
                                attribute(attributes, "title"), attribute(attributes, "location"),
                                readInteger<int32_t>(attribute(attributes, "index")));
        } else if (isXPath("/docExtras/pageInfos/pageInfo")) {
            m_pages->emplace_back(attribute(attributes, "pageName"),
                                  readInteger<int32_t>(attribute(attributes, "pageNumber")),
                                  attribute(attributes, "chapterName"),
                                  readInteger<int32_t>(attribute(attributes, "chapterNumber")));
        }
    }

    void endElementSAX(const unsigned char* name) override {
        popXPath(name);
        // The document's end is never signalled to the parser, so a file cut short shows only
        // as a root that never closed.
        if (m_xpath.empty() && name &&
            std::strcmp(reinterpret_cast<const char*>(name), "docExtras") == 0) {
            m_complete = true;
        }
    }

    bool complete() const { return m_complete; }

  private:
    std::vector<VeskU_BookLocationItem>* m_toc;
    std::vector<VeskU_PageInfo>* m_pages;
    bool m_complete = false;
};

}  // namespace

VeskU_BookLocationItem::VeskU_BookLocationItem()
    : m_level(0), m_pagePosition{0.0, 0, 0}, m_index(0) {}

VeskU_BookLocationItem::VeskU_BookLocationItem(int32_t level, const dpdoc::PagePosition& position,
                                               const std::string& title,
                                               const std::string& location, int32_t index)
    : m_level(level),
      m_pagePosition(position),
      m_title(title),
      m_location(location),
      m_index(index) {}

bool VeskU_BookLocationItem::operator==(const VeskU_BookLocationItem& other) const {
    // Level, location and index are left out: two entries with the same place and title count as
    // the same, and a search by value finds the first of them.
    return m_pagePosition.p == other.m_pagePosition.p &&
           m_pagePosition.sp1 == other.m_pagePosition.sp1 &&
           m_pagePosition.sp2 == other.m_pagePosition.sp2 && m_title == other.m_title;
}

std::string VeskU_BookLocationItem::ToXml() const {
    // The attribute names must match those ExtrasXMLParser asks for; a renamed one would read back
    // as 0 or empty without an error. It does not read pageNumber, which is written as a fixed 0.
    std::string out = "<tocItem";
    appendAttribute(out, "level", std::to_string(m_level));
    appendAttribute(out, "pageNumber", "0");
    appendAttribute(out, "pagePosition_p", doubleText(m_pagePosition.p));
    appendAttribute(out, "pagePosition_sp1", std::to_string(m_pagePosition.sp1));
    appendAttribute(out, "pagePosition_sp2", std::to_string(m_pagePosition.sp2));
    appendAttribute(out, "title", attributeText(m_title));
    appendAttribute(out, "location", attributeText(m_location));
    appendAttribute(out, "index", std::to_string(m_index));
    return out + " />";
}

VeskU_PageInfo::VeskU_PageInfo(const std::string& pageName, int32_t pageNumber,
                               const std::string& chapterName, int32_t chapterNumber)
    : m_pageName(pageName),
      m_pageNumber(pageNumber),
      m_chapterName(chapterName),
      m_chapterNumber(chapterNumber) {}

std::string VeskU_PageInfo::ToXml() const {
    std::string out = "<pageInfo";
    appendAttribute(out, "pageName", attributeText(m_pageName));
    appendAttribute(out, "pageNumber", std::to_string(m_pageNumber));
    appendAttribute(out, "chapterName", attributeText(m_chapterName));
    appendAttribute(out, "chapterNumber", std::to_string(m_chapterNumber));
    return out + " />";
}

std::vector<VeskU_BookLocationItem>& VeskU_Document::GetTOC() {
    // Loads on first use and does not write the cache. The caller gets the member list itself, not
    // a copy, so its references into it end when GenerateTocAndPageInfo clears it.
    if (m_toc.empty())
        FillTocAndPageInfo(false);
    return m_toc;
}

std::vector<VeskU_PageInfo>& VeskU_Document::GetPageInfos() {
    if (m_pageInfos.empty())
        FillTocAndPageInfo(false);
    return m_pageInfos;
}

void VeskU_Document::FillTocAndPageInfo(bool writeCache) {
    // One filled list counts as loaded: a book without contents but with pages is not read again.
    if (!m_toc.empty() || !m_pageInfos.empty())
        return;
    // The cache file is named by EAN, so a document without one is always built from the kit.
    if (m_ean.empty()) {
        GenerateTocAndPageInfo();
        return;
    }
    const std::string path = VeskU_GenerateExtrasFilePath(m_ean);
    if (!VeskU_DeserializeTocAndPageInfo(path, m_toc, m_pageInfos)) {
        GenerateTocAndPageInfo();
        // The result is not needed here: if writing fails, the lists in memory still serve this
        // document.
        if (writeCache)
            SerializeTocAndPageInfo(path);
    }
}

void VeskU_Document::GenerateTocAndPageInfo() {
    m_toc.clear();
    m_tocByPosition.clear();
    m_pageInfos.clear();
    m_tocCut = false;
    if (!m_dpDoc)
        return;
    // The contents come first because each page below takes its chapter from them.
    GetTOCRecursive(m_toc, 0, nullptr);
    double pageCount;
    {
        VeskU_GlobalLock lock;
        pageCount = m_dpDoc->getPageCount();
    }
    // The count is a double, so a fraction adds a page: 2.5 gives the pages 0, 1 and 2. The lock
    // is taken per kit call and not for the whole loop.
    for (int i = 0; i < pageCount; ++i) {
        int chapterNumber = -1;
        std::string chapterName;
        // The test also stops a loop: with empty contents, GetChapterInfoFromPagePosition would
        // call GetTOC, which would come back here while both lists are still empty. Such pages
        // keep an empty chapter name and the number -1, as do pages before the first chapter.
        if (!m_toc.empty())
            chapterName =
                GetChapterInfoFromPagePosition({static_cast<double>(i), 0, 0}, &chapterNumber);
        m_pageInfos.emplace_back(GetPageName(static_cast<double>(i)), i + 1, chapterName,
                                 chapterNumber);
    }
}

void VeskU_Document::GetTOCRecursive(std::vector<VeskU_BookLocationItem>& list, int level,
                                     dpdoc::TOCItem* item) {
    if (!m_dpDoc)
        return;
    bool ownItem = false;
    // A null item means "start at the root". The root fetched here is released at the end of this
    // call; a child is released by the loop that fetched it.
    if (!item) {
        VeskU_GlobalLock lock;
        item = m_dpDoc->getTocRoot();
        if (!item)
            return;
        ownItem = true;
    }
    // Past a limit nothing more is listed, but the call still runs to its end so that a root it
    // fetched is released. m_tocCut keeps the message to one per build, however many items are
    // skipped.
    if (level > kMaxTocDepth || list.size() >= kMaxTocEntries) {
        if (!m_tocCut) {
            QZ_LOG(kGlue, QZUtil::kLogLevel_Error,
                   "Contents of %s cut at %zu entries, level %d: nested or long beyond reason",
                   m_fileName.c_str(), list.size(), level);
        }
        m_tocCut = true;
    } else {
        std::string title;
        dp::ref<dpdoc::Location> location;
        {
            VeskU_GlobalLock lock;
            title = item->getTitle().str();
            location = item->getLocation();
        }
        // An item without a target is not listed itself, but its children are still visited and
        // keep their deeper level.
        if (location) {
            dpdoc::PagePosition position{0.0, 0, 0};
            std::string bookmark;
            {
                VeskU_GlobalLock lock;
                location->getPagePositionEx(&position);
                bookmark = location->getBookmark().str();
                // The reference is dropped while the lock is held, as letting go of a kit object
                // is a kit call too.
                location = nullptr;
            }
            // The size is taken before the entry is added, so the index equals the entry's place
            // in the list, starting at 0.
            list.emplace_back(level, position, title, bookmark, static_cast<int32_t>(list.size()));
        }
        int children;
        {
            VeskU_GlobalLock lock;
            children = item->getChildCount();
        }
        for (int i = 0; i < children; ++i) {
            dpdoc::TOCItem* child;
            {
                VeskU_GlobalLock lock;
                child = item->getChild(i);
            }
            if (child) {
                // Called without the lock, which is taken only around single kit calls and not
                // through the whole tree.
                GetTOCRecursive(list, level + 1, child);
                VeskU_GlobalLock lock;
                child->release();
            }
        }
    }
    if (ownItem) {
        VeskU_GlobalLock lock;
        item->release();
    }
}

int VeskU_Document::RemoveStaleExtrasCopies() {
    const std::string folder = VeskU_GetExtrasFolderPath();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    int removed = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        // "<EAN>.xml.<pid>.tmp", as SerializeTocAndPageInfo names its copy.
        const std::string name = entry->d_name;
        const size_t xml = name.find(".xml.");
        if (xml == std::string::npos || name.size() < 4 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        // For "9780.xml.123.tmp" this takes 3 characters from position 9, "123". For "1.xml.tmp"
        // the two endings share a dot and the length wraps around to a huge value; substr then
        // yields "tmp", which the digit test rejects.
        const std::string digits = name.substr(xml + 5, name.size() - 4 - xml - 5);
        if (digits.empty() || digits.size() > 10 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long pid = std::strtol(digits.c_str(), nullptr, 10);
        // A live writer's copy stays; so does one whose pid a new process took, till next time.
        if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)
            continue;
        // Deletes relative to the open folder, so its path is not looked up a second time.
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    if (removed > 0)
        QZ_LOG(kGlue, QZUtil::kLogLevel_Info, "Removed %d unfinished extras files", removed);
    return removed;
}

bool VeskU_Document::SerializeTocAndPageInfo(const std::string& path) {
    // The opening constant has to open the docExtras element that is closed below, as the parser
    // accepts a file only once that root has closed.
    std::string text = std::string(kVeskU_ExtrasFileOpening) + "<toc>";
    for (const VeskU_BookLocationItem& entry : m_toc) text += entry.ToXml();
    text += "</toc><pageInfos>";
    for (const VeskU_PageInfo& page : m_pageInfos) text += page.ToXml();
    text += "</pageInfos></docExtras>";
    // A reader never meets half a file: it is written beside and renamed into place.
    const std::string temporary = path + "." + std::to_string(getpid()) + ".tmp";
    // The copy lies in the same folder as the target and carries the process id, so two processes
    // do not write to the same copy and RemoveStaleExtrasCopies can tell whose it is. If either
    // step fails, the copy is deleted.
    if (!VeskU_WriteTextFile(temporary, text) ||
        !QZUtil::File::moveFile(temporary.c_str(), path.c_str())) {
        QZUtil::File::deleteFile(temporary.c_str());
        QZ_LOG(kGlue, QZUtil::kLogLevel_Error, "Cannot write the extras file %s", path.c_str());
        return false;
    }
    return true;
}

std::string VeskU_Document::GetChapterInfoFromPagePosition(const dpdoc::PagePosition& position,
                                                           int* chapterNumber) {
    std::string title;
    const std::vector<VeskU_BookLocationItem>& toc = GetTOC();
    for (size_t i = 0; i < toc.size(); ++i) {
        dpdoc::PagePosition entry = toc[i].m_pagePosition;
        const double whole = std::trunc(entry.p);
        const double fraction = (entry.p - whole) + static_cast<double>(entry.sp1) / 1e20 +
                                static_cast<double>(entry.sp2) / 1e37;
        // A chapter that starts within about a hundredth of a page from the top counts as starting
        // with the page. An entry at 12.005 becomes 12 and so owns page 12; one at 12.5 lies after
        // it, and page 12 stays with the chapter before.
        if (fraction < 0.0099)
            entry = {whole, 0, 0};
        bool after;
        // sp1 is compared only when p is equal, and sp2 only when sp1 is equal too.
        if (entry.p != position.p) {
            after = entry.p > position.p;
        } else if (entry.sp1 != position.sp1) {
            after = entry.sp1 > position.sp1;
        } else {
            after = entry.sp2 > position.sp2;
        }
        // Stops at the first entry past the position, so this relies on the contents being in
        // reading order; an entry out of order would hide those behind it.
        if (after)
            break;
        title = toc[i].m_title;
        if (chapterNumber)
            *chapterNumber = static_cast<int>(i) + 1;
    }
    return title;
}

std::string VeskU_Document::GetPageName(double pagePosition) {
    if (!m_dpDoc)
        return std::string();
    VeskU_GlobalLock lock;
    // The kit's name as it is, possibly empty; the overload for a PagePosition is the one that
    // falls back to a number.
    return m_dpDoc->getPageName(pagePosition).str();
}

bool VeskU_DeserializeTocAndPageInfo(const std::string& path,
                                     std::vector<VeskU_BookLocationItem>& toc,
                                     std::vector<VeskU_PageInfo>& pages) {
    struct stat status;
    // A missing file is the ordinary case for a book not indexed yet, so it is not reported.
    if (::stat(path.c_str(), &status) != 0)
        return false;
    const uint64_t limit = VeskU_GetExtrasFileSizeLimit();
    // Checked before reading, so an oversized file is never loaded into memory. A size equal to
    // the limit still passes.
    if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) > limit) {
        QZClient_Analytics::LogErrorAndSendAnalytics(
            kGlue, QZUtil::kLogLevel_Error, kGlue, "VeskU_DeserializeTocAndPageInfo", __FILE__,
            __LINE__, __func__, "extras file %s is not a file of at most %llu bytes; removed",
            path.c_str(), static_cast<unsigned long long>(limit));
        QZUtil::File::deleteFile(path.c_str());
        return false;
    }
    std::string text = VeskU_ReadTextFile(path);
    if (text.empty())
        return false;
    // The parser appends, so the old sizes are noted to undo it later: with 3 entries before and 8
    // after, the outdated case below erases from the fourth on.
    const size_t tocBefore = toc.size(), pagesBefore = pages.size();
    ExtrasXMLParser parser(&toc, &pages);
    parser.parseString(text);
    // Both tests are needed: a file cut short may show no parsing error, yet its root never
    // closed.
    if (parser.isError() || !parser.complete()) {
        toc.clear();
        pages.clear();
        QZClient_Analytics::LogErrorAndSendAnalytics(
            kGlue, QZUtil::kLogLevel_Error, kGlue, "VeskU_DeserializeTocAndPageInfo", __FILE__,
            __LINE__, __func__, "parsing error: %s:", path.c_str());
        // The indexer writes only missing files: removed, this one is replaced once instead of
        // every opening rebuilding the lists from the kit.
        QZUtil::File::deleteFile(path.c_str());
        return false;
    }
    // Written before contents targets inside chapters were placed at their elements: read as
    // missing, and left for the indexer, which rebuilds it together with the book's index.
    if (!VeskU_IsCurrentExtrasText(text)) {
        toc.erase(toc.begin() + static_cast<std::ptrdiff_t>(tocBefore), toc.end());
        pages.erase(pages.begin() + static_cast<std::ptrdiff_t>(pagesBefore), pages.end());
        return false;
    }
    return true;
}
