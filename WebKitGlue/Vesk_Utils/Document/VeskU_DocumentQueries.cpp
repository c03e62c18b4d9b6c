// What the glue asks an open document: locations, text, chapters, pages and metadata.
#include <algorithm>
#include <cmath>

#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"

namespace {

// The last position first, as std::sort orders with it.
bool ComparePagePosition(const VeskU_BookLocationItem& a, const VeskU_BookLocationItem& b) {
    const dpdoc::PagePosition& x = a.m_pagePosition;
    const dpdoc::PagePosition& y = b.m_pagePosition;
    // p decides whenever the two differ; sp1 and then sp2 only break ties. With a NaN on either
    // side the answer is false.
    if (x.p != y.p || std::isnan(x.p) || std::isnan(y.p))
        return x.p > y.p;
    if (x.sp1 != y.sp1)
        return x.sp1 > y.sp1;
    return x.sp2 > y.sp2;
}

// Positions compared as ComparePagePosition compares them: a before b.
bool positionBefore(const dpdoc::PagePosition& a, const dpdoc::PagePosition& b) {
    // The comparator takes whole items and sorts the later one first, so the positions are wrapped
    // and passed in swapped order. Equal positions give false both ways round.
    VeskU_BookLocationItem x, y;
    x.m_pagePosition = a;
    y.m_pagePosition = b;
    return ComparePagePosition(y, x);
}

}  // namespace

dp::ref<dpdoc::Location> VeskU_Document::getLocationFromBookmark(const dp::String& bookmark) {
    if (!m_dpDoc || bookmark.isNull())
        return nullptr;
    VeskU_GlobalLock lock;
    return m_dpDoc->getLocationFromBookmark(bookmark);
}

dp::ref<dpdoc::Location> VeskU_Document::getLocationFromBookmark(const std::string& bookmark) {
    if (!m_dpDoc)
        return nullptr;
    VeskU_GlobalLock lock;
    return m_dpDoc->getLocationFromBookmark(dp::String(bookmark));
}

dp::ref<dpdoc::Location> VeskU_Document::getLocationFromPagePosition(double pagePosition) {
    if (!m_dpDoc)
        return nullptr;
    VeskU_GlobalLock lock;
    return m_dpDoc->getLocationFromPagePosition(pagePosition);
}

dp::ref<dpdoc::Location> VeskU_Document::CopyLocation(const dp::ref<dpdoc::Location>& location) {
    // The copy is made by way of the bookmark text, so it is looked up afresh in the open document
    // instead of sharing the reference passed in.
    if (!m_dpDoc || !location)
        return nullptr;
    VeskU_GlobalLock lock;
    return m_dpDoc->getLocationFromBookmark(location->getBookmark());
}

int VeskU_Document::CompareLocationStrings(const std::string& a, const std::string& b) {
    if (!m_dpDoc)
        return 0;
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> first = m_dpDoc->getLocationFromBookmark(dp::String(a));
    dp::ref<dpdoc::Location> second = m_dpDoc->getLocationFromBookmark(dp::String(b));
    // Zero stands for "equal" and also for "cannot be compared", here and without an open
    // document; a caller cannot tell these apart.
    if (!first || !second)
        return 0;
    return first->compare(second);
}

void VeskU_Document::GetUtf8TextBetweenLocations(const dp::ref<dpdoc::Location>& start,
                                                 const dp::ref<dpdoc::Location>& end,
                                                 std::string& out, size_t maxLength) {
    // Without a document or text, out keeps its old content, so callers that test it for emptiness
    // must pass it in empty.
    if (!m_dpDoc)
        return;
    VeskU_GlobalLock lock;
    dp::String text = m_dpDoc->getText(start, end);
    if (text.isNull())
        return;
    std::string utf8 = text.str();
    // The limit counts bytes, and 0 means none. With a limit of 4, "abcé" has 5 bytes; byte 4 is
    // the second half of "é", so the cut moves back to 3 and leaves "abc".
    if (maxLength > 0 && utf8.size() > maxLength) {
        // Stored and synced snippets hold whole characters: cut before a character that the
        // limit would split.
        size_t cut = maxLength;
        while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
        utf8.resize(cut);
    }
    out = utf8;
}

dpdoc::ContentIterator* VeskU_Document::getContentIterator(
    int variety, const dp::ref<dpdoc::Location>& location) {
    if (!m_dpDoc)
        return nullptr;
    return m_dpDoc->getContentIterator(variety, location);
}

int VeskU_Document::GetChapterCount() {
    // GetTOC loads the contents on first use, so even this count may read the cache file or walk
    // the kit's tree.
    return static_cast<int>(GetTOC().size());
}

void VeskU_Document::GetTOCSortedByPosition(std::vector<VeskU_BookLocationItem>& copy,
                                            std::vector<VeskU_BookLocationItem>& sorted) {
    // GetTOC has to run first: it fills m_toc, from which the sorted list is made. The sorted list
    // is kept for later calls until GenerateTocAndPageInfo clears it, and runs from the last
    // position to the first.
    copy = GetTOC();
    if (m_tocByPosition.empty()) {
        m_tocByPosition = m_toc;
        std::sort(m_tocByPosition.begin(), m_tocByPosition.end(), ComparePagePosition);
    }
    sorted = m_tocByPosition;
}

int VeskU_Document::GetChapterIndexAtLocation(const dp::ref<dpdoc::Location>& location,
                                              std::string* title) {
    int result = -1;
    if (!m_dpDoc || !location)
        return result;
    const std::vector<VeskU_BookLocationItem>& toc = GetTOC();
    for (size_t i = 0; i < toc.size(); ++i) {
        VeskU_GlobalLock lock;
        dp::ref<dpdoc::Location> entry =
            m_dpDoc->getLocationFromBookmark(dp::String(toc[i].m_location));
        // The loop goes on after a match, so the last entry at or before the location wins. With
        // entries at pages 0, 5 and 9, a location on page 7 gives index 1. If none matches, the
        // result is -1 and title stays untouched.
        if (entry && location->compare(entry) >= 0) {
            result = static_cast<int>(i);
            if (title)
                *title = toc[i].m_title;
        }
    }
    return result;
}

int VeskU_Document::GetChapterTitleAtLocation(const dp::ref<dpdoc::Location>& location,
                                              std::string& title) {
    return GetChapterIndexAtLocation(location, &title);
}

int VeskU_Document::GetChapterIndexFromPagePosition(const dpdoc::PagePosition& position) {
    // GetChapterInfoFromPagePosition counts chapters from 1 and leaves the number alone when none
    // fits, so 0 here turns into -1, the same "no chapter" value as GetChapterIndexAtLocation.
    int number = 0;
    GetChapterInfoFromPagePosition(position, &number);
    return number - 1;
}

bool VeskU_Document::GetTocInformationAtLocation(const dpdoc::PagePosition& position,
                                                 VeskU_BookLocationItem& out) {
    double best = 1000000.0;
    const VeskU_BookLocationItem* chosen = nullptr;
    for (const VeskU_BookLocationItem& entry : GetTOC()) {
        const dpdoc::PagePosition& at = entry.m_pagePosition;
        // The three parts are folded into one distance in pages. The unsigned differences are cast
        // to signed so that a smaller value gives a negative step: 3 - 5 wraps around and reads as
        // -2. The sp1 part stays below a tenth of a page.
        const double distance =
            (position.p - at.p) +
            static_cast<double>(static_cast<int64_t>(position.sp1 - at.sp1)) / 1e20 +
            static_cast<double>(static_cast<int64_t>(position.sp2 - at.sp2)) / 1e37;
        // Picks the nearest entry at or before the position: for position 7, entries at 5 and 6.5
        // are 2 and 0.5 away, so 6.5 wins. Of equal distances the first entry stays, and one a
        // million pages back or more is not taken.
        if (distance >= 0.0 && distance < best) {
            best = distance;
            chosen = &entry;
        }
    }
    if (!chosen)
        return false;
    out = *chosen;
    return true;
}

bool VeskU_Document::GetTocInformationAtLocation(const dp::ref<dpdoc::Location>& location,
                                                 VeskU_BookLocationItem& out) {
    // A null location is looked up as position 0 and does not fail by itself.
    dpdoc::PagePosition position{0.0, 0, 0};
    if (location) {
        VeskU_GlobalLock lock;
        location->getPagePositionEx(&position);
    }
    return GetTocInformationAtLocation(position, out);
}

void VeskU_Document::GetChaptersThatFallBetweenLocations(const dp::ref<dpdoc::Location>& first,
                                                         const dp::ref<dpdoc::Location>& second,
                                                         std::vector<int>& out) {
    if (!first || !second)
        return;
    std::vector<VeskU_BookLocationItem> toc, sorted;
    GetTOCSortedByPosition(toc, sorted);
    VeskU_GlobalLock lock;
    dpdoc::PagePosition a{0.0, 0, 0}, b{0.0, 0, 0};
    first->getPagePositionEx(&a);
    second->getPagePositionEx(&b);
    // Walks backwards from the last entry. With chapters at 0, 5 and 9, the range 6 to 10 gives
    // only the one at 9; the range 6 to 8 has no chapter start inside, so it gives the one at 5,
    // in which it lies.
    for (const VeskU_BookLocationItem& entry : sorted) {
        const dpdoc::PagePosition& at = entry.m_pagePosition;
        if (!positionBefore(at, b))
            continue;
        const bool beforeA = positionBefore(at, a);
        // The empty test decides whether the chapter before the range is added, so out must come
        // in empty. Indexes are appended with the latest position first.
        if (out.empty() || !beforeA) {
            // Translates the sorted entry back to its index in contents order, which is what
            // callers get.
            auto it = std::find(toc.begin(), toc.end(), entry);
            out.push_back(static_cast<int>(it - toc.begin()));
        }
        if (beforeA)
            break;
    }
}

void VeskU_Document::GetChapterAndPageNames(std::vector<std::string>& chapters,
                                            std::vector<std::string>& pages) {
    // Chapter titles are added before the document check, as they may already be loaded or come
    // from the cache file; page names need the kit.
    for (const VeskU_BookLocationItem& entry : GetTOC()) chapters.push_back(entry.m_title);
    if (!m_dpDoc)
        return;
    VeskU_GlobalLock lock;
    const int count = GetPageCount();
    for (int i = 0; i < count; ++i) pages.push_back(GetPageName(static_cast<double>(i)));
}

int VeskU_Document::GetPageCount() {
    if (!m_dpDoc)
        return 0;
    VeskU_GlobalLock lock;
    const double count = m_dpDoc->getPageCount();
    // The bounds keep the conversion to int defined: a NaN, negative or too large count gives 0,
    // and 12.5 gives 12.
    return count > 0 && count < 2147483647.0 ? static_cast<int>(count) : 0;
}

std::string VeskU_Document::GetPageName(const dpdoc::PagePosition& position) {
    std::string name = GetPageName(position.p);
    // Pages the kit has no name for get their number counted from 1, so position 4.7 becomes "5".
    // The finite and range tests guard the cast.
    if (name.empty() && std::isfinite(position.p) && std::fabs(position.p) < 2147483647.0)
        name = std::to_string(static_cast<long long>(std::trunc(position.p)) + 1);
    return name;
}

std::string VeskU_Document::ExtractMetadataItem(const std::string& name) {
    if (!m_dpDoc)
        return std::string();
    VeskU_GlobalLock lock;
    dpdoc::MetadataItem* item = m_dpDoc->getMetadata(dp::String(name), 0);
    if (!item)
        return std::string();
    std::string value = item->getValue().str();
    // The value has been copied by now; the item is a raw pointer that must be given back here.
    item->release();
    return value;
}

void VeskU_Document::LoadMetadata() {
    m_title = ExtractMetadataItem("DC.title");
    m_author = ExtractMetadataItem("DC.creator");
}
