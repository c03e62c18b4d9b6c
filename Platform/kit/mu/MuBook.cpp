/*
 * Maps places in a PDF or EPUB between the forms a reader needs: a chapter with its n-th non-space
 * character, a page number with a fraction, a bookmark string, a link and a contents entry. A PDF
 * page counts as a chapter, while an EPUB chapter gets page numbers from its stored size, so
 * numbering needs no layout. Text comes from MuPDF one chapter at a time, is kept in a cache with
 * a size limit, and leaves behind per-chapter measurements that outlive the cached text. Links and
 * contents entries become positions through those measurements, or through element ids found in
 * the chapter's markup and matched to its text. Reading the contents first records which ids they
 * want, so that a later chapter read can place those ids in the same pass.
 */
#include "MuBook.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "EpubAnchors.h"
#include "MuEntries.h"

namespace qzkit {
namespace {

// A bookmark that starts with this is split into fields; a string without it is taken as a link by
// positionFromBookmark.
const char kPrefix[] = "qzk1|";

// Escapes the bar so that a path stays one field when splitBars cuts the bookmark, and the percent
// sign so that decoding gives the same path back: "a|b%.xhtml" becomes "a%7Cb%25.xhtml". Bytes of
// 0x80 and above pass through, which leaves UTF-8 names as they are.
std::string escapePath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c == '%' || c == '|' || c < 0x20 || c == 0x7F) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Takes plain decimal digits only, with no sign or space, and leaves `out` untouched on failure.
// Ten digits at most keep the 64-bit sum from overflowing before the range check: 4294967295
// passes, 4294967296 does not.
bool parseNumber(const std::string& text, uint32_t* out) {
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFull)
        return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// A link's path or id with its %XX escapes decoded; most have none, and are taken as they are.
std::string decodedPart(const std::string& uri, size_t start, size_t length) {
    const size_t end = length == std::string::npos ? uri.size() : start + length;
    // A percent sign past the part's end does not count, so an escape in the fragment leaves the
    // path undecoded. With no percent sign at all, npos is at or past any end and the plain copy
    // is taken.
    if (uri.find('%', start) >= end)
        return uri.substr(start, length);
    return dp::String::urlDecode(dp::String(uri.substr(start, length))).str();
}

// Empty fields are kept, because positionFromBookmark checks the number of parts: "a||b" gives
// three, and an empty text gives one empty part.
std::vector<std::string> splitBars(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        parts.push_back(text.substr(start, bar == std::string::npos ? bar : bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return parts;
}

// Drops U+00AD, which is the bytes C2 AD in UTF-8. Looking one byte ahead stays inside the string,
// since the byte after the last one is the terminator. A null text gives an empty string.
std::string stripSoftHyphenText(const char* text) {
    std::string out;
    for (const char* s = text ? text : ""; *s; ++s) {
        if (static_cast<unsigned char>(s[0]) == 0xC2 && static_cast<unsigned char>(s[1]) == 0xAD) {
            ++s;
            continue;
        }
        out.push_back(*s);
    }
    return out;
}

// Takes the largest value that still fits, again and again; the subtractive pairs stand in the
// table as values of their own. 1994 gives m, cm, xc, iv, so "mcmxciv". Zero or less gives an
// empty string, which is why formatPageLabel checks the range first.
std::string roman(int64_t number, bool upper) {
    static const struct {
        int value;
        const char* digits;
    } kTable[] = {{1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"},
                  {90, "xc"},  {50, "l"},   {40, "xl"}, {10, "x"},   {9, "ix"},
                  {5, "v"},    {4, "iv"},   {1, "i"}};
    std::string out;
    for (const auto& entry : kTable) {
        while (number >= entry.value) {
            out += entry.digits;
            number -= entry.value;
        }
    }
    if (upper) {
        for (char& c : out) c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

// Style D counts in decimal, R and r in roman numerals, A and a in letters; any other style yields
// the prefix alone. Numbers outside a style's range fall back to decimal.
std::string formatPageLabel(char style, const std::string& prefix, int64_t number) {
    switch (style) {
        case 'D':
            return prefix + std::to_string(number);
        case 'R':
        case 'r':
            // Roman numerals have no zero or negatives, and each thousand adds another m, so the
            // upper bound holds the label to about a hundred letters.
            if (number < 1 || number > 100000)
                return prefix + std::to_string(number);
            return prefix + roman(number, style == 'R');
        case 'A':
        case 'a':
            // Letters repeat instead of counting on like digits: 26 is "z", 27 is "aa", 28 is
            // "bb". The bound keeps a label at 1000 letters or fewer.
            if (number < 1 || number > 26 * 1000)
                return prefix + std::to_string(number);
            return prefix +
                   std::string(static_cast<size_t>((number - 1) / 26 + 1),
                               static_cast<char>((style == 'A' ? 'A' : 'a') + (number - 1) % 26));
        default:
            return prefix;
    }
}

MuBook::MuBook(Kind kind, qzmu_doc* doc, std::shared_ptr<const RebuiltArchive> archive,
               std::vector<EpubSpineItem> spine, uint32_t chapters)
    : m_kind(kind),
      m_doc(doc),
      m_archive(std::move(archive)),
      m_spine(std::move(spine)),
      m_chapterCount(chapters),
      m_info(chapters) {
    if (m_kind == Kind::Epub) {
        // The first chapter of each path: every contents entry and link looks its path up.
        for (uint32_t c = 0; c < m_spine.size() && c < m_chapterCount; ++c)
            m_spineChapters.emplace(m_spine[c].path, c);
        m_firstPage.resize(chapters);
        // Running sum of the chapters' page counts: chapters of 3, 1 and 2 pages start at 0, 3 and
        // 4, and the book has 6. positionFromPage searches these starts, so they must rise
        // strictly, which virtualPages ensures by giving at least 1.
        uint64_t sum = 0;
        for (uint32_t c = 0; c < chapters; ++c) {
            m_firstPage[c] = sum;
            sum += virtualPages(c);
        }
        m_pageCount = sum;
    } else {
        m_pageCount = chapters;
    }
}

MuBook::~MuBook() {
    // The guard ends with this body, so MuPDF's document is closed under the lock and before the
    // members, the archive among them, are destroyed.
    dp::KitLockGuard guard;
    qzmu_chars_free(&m_scratch);
    qzmu_close(m_doc);
}

// Size divided by the page size, rounded up. An empty chapter, or one without a spine item, still
// gets one page, so that no two chapters share a first page.
uint64_t MuBook::virtualPages(uint32_t c) const {
    uint64_t bytes = c < m_spine.size() ? m_spine[c].originalSize : 0;
    return std::max<uint64_t>(1, (bytes + kEpubPageBytes - 1) / kEpubPageBytes);
}

double MuBook::pageValue(uint32_t c, uint32_t n, uint32_t length) const {
    // Dividing by length + 1 keeps even the end caret below the next chapter's first value. With 9
    // characters, caret 5 lies at 0.5 and caret 9 at 0.9; in an EPUB chapter of 2 pages starting
    // at page 3, caret 5 gives 4.0.
    const double fraction = static_cast<double>(n) / (static_cast<double>(length) + 1.0);
    if (m_kind == Kind::Pdf)
        return static_cast<double>(c) + fraction;
    return static_cast<double>(m_firstPage[c]) + static_cast<double>(virtualPages(c)) * fraction;
}

// Reads the chapter's laid-out pages into one text and refills `info` with what locate needs
// later: where each page starts, and which heights on it belong to which caret. Characters are
// counted without whitespace, so n does not depend on how spaces and breaks come out.
ChapterText MuBook::extract(uint32_t c, ChapterInfo& info) {
    ++m_chapterReads;
    ChapterTextBuilder builder;
    int pages = 1;
    if (m_kind == Kind::Epub && qzmu_count_chapter_pages(m_doc, muChapter(c), &pages) != 0) {
        pages = 0;
    }
    info.pageStarts.clear();
    info.firstMark.clear();
    info.marks.clear();
    for (int page = 0; page < pages; ++page) {
        // Recorded before the page is read, so that a page that fails still has its entry and the
        // page indexes stay in step with MuPDF's.
        info.pageStarts.push_back(builder.nonSpaceCount());
        info.firstMark.push_back(static_cast<uint32_t>(info.marks.size()));
        m_scratch.count = 0;
        // A page MuPDF cannot read contributes no text.
        if (qzmu_page_text(m_doc, muChapter(c), muPage(c, page), 1, &m_scratch) != 0)
            continue;
        // Restarts on each page. A mark is added only for a character lower than all before it, so
        // the heights within a page rise and locate can search them by halves. Heights 100, 100,
        // 120, 90 leave marks at 100 and 120.
        float lowest = -INFINITY;
        for (size_t i = 0; i < m_scratch.count; ++i) {
            uint32_t code = m_scratch.code[i];
            if (code == QZMU_LINE_END) {
                builder.lineBreak();
            } else if (code == QZMU_BLOCK_END) {
                builder.blockBreak();
            } else {
                if (isTextCharacter(code) && m_scratch.y[i] > lowest) {
                    lowest = m_scratch.y[i];
                    // The count is taken before the character is added, so the mark names the
                    // caret in front of it. Its w stays 0 until the text is finished, because the
                    // whitespace before it is not settled yet.
                    info.marks.push_back(LineMark{lowest, builder.nonSpaceCount(), 0});
                }
                builder.add(code);
            }
        }
    }
    // With no page counted, one empty page at caret 0 stands in, since locate takes the last page
    // start without checking that there is one.
    if (info.pageStarts.empty()) {
        info.pageStarts.push_back(0);
        info.firstMark.push_back(0);
    }
    // A closing entry: the marks of page i run from firstMark[i] up to firstMark[i + 1], and this
    // gives the last page its end.
    info.firstMark.push_back(static_cast<uint32_t>(info.marks.size()));
    ChapterText text = builder.finish();
    // The caret before the n-th character follows whitespace when the text has some there.
    auto wAt = [&text](uint32_t n) -> uint32_t {
        if (n >= text.length() || text.nonSpace[n] == 0)
            return 0;
        return isSpace(text.text[text.nonSpace[n] - 1]) ? 1 : 0;
    };
    for (LineMark& mark : info.marks) mark.w = wAt(mark.n);
    info.pageStartW.clear();
    for (uint32_t start : info.pageStarts) info.pageStartW.push_back(wAt(start));
    info.length = text.length();
    info.measured = true;
    return text;
}

// Also places the chapter's anchors when the contents want some there. The shared pointer keeps
// the text alive for the caller even after the cache drops it.
std::shared_ptr<const ChapterText> MuBook::chapter(uint32_t c) {
    return readChapter(c, m_anchorsWanted.count(c) != 0);
}

// A chapter already in the cache is returned at once, without placing anchors even if asked;
// locateAnchor therefore places them itself afterwards. An index past the last chapter gives a
// shared empty text.
std::shared_ptr<const ChapterText> MuBook::readChapter(uint32_t c, bool anchors) {
    static const auto* const kEmpty =
        new std::shared_ptr<const ChapterText>(std::make_shared<const ChapterText>());
    if (c >= m_chapterCount)
        return *kEmpty;
    auto hit = m_cache.find(c);
    if (hit != m_cache.end()) {
        // Moves the entry to the front of the list. Splicing keeps list iterators valid, so the
        // one stored in the cache still points at it.
        m_lru.splice(m_lru.begin(), m_lru, hit->second.second);
        return hit->second.first;
    }
    // The markup MuPDF inflates to lay the chapter out is kept for its anchors: no second read.
    const bool keep = anchors && !m_anchorsSlow && !m_anchors.count(c) && m_archive &&
                      c < m_spine.size() && qzmu_keep_entry(m_spine[c].path.c_str()) == 0;
    auto text = std::make_shared<const ChapterText>(extract(c, m_info[c]));
    std::unique_ptr<unsigned char, void (*)(void*)> kept(nullptr, std::free);
    size_t keptLength = 0;
    if (keep) {
        unsigned char* taken = nullptr;
        // The taken buffer is now ours to free. With any other result `kept` stays null, and
        // placeChapterAnchors reads the markup from the archive.
        if (qzmu_take_entry(&taken, &keptLength) == 1)
            kept.reset(taken);
    }
    if (anchors)
        placeChapterAnchors(c, *text, false, kept.get(), keptLength);
    m_lru.push_front(c);
    m_cache.emplace(c, std::make_pair(text, m_lru.begin()));
    m_cachedChars += text->text.size();
    // The two most recent chapters stay whatever their size, so the one just read is never dropped
    // here. m_info keeps its measurements for dropped chapters, so lengths and page starts need no
    // second layout.
    while (m_cachedChars > m_cacheLimit && m_cache.size() > 2) {
        uint32_t oldest = m_lru.back();
        m_lru.pop_back();
        auto gone = m_cache.find(oldest);
        m_cachedChars -= gone->second.first->text.size();
        m_cache.erase(gone);
    }
    return text;
}

// lengthOf calls every counter in this list through a plain pointer, so a counter must be removed
// before it is destroyed.
void MuBook::removeCounter(ChapterCounter* counter) {
    m_counters.erase(std::remove(m_counters.begin(), m_counters.end(), counter), m_counters.end());
}

// Tries the cheapest source first: the measured length, then one counted earlier, then the
// registered counters, and only at the end a layout of the chapter, which can push others out of
// the cache.
uint32_t MuBook::lengthOf(uint32_t c) {
    if (c >= m_chapterCount)
        return 0;
    if (m_info[c].measured)
        return m_info[c].length;
    // UINT32_MAX marks a chapter not counted yet; 0 would not do, as it is the length of an empty
    // chapter.
    if (m_counted.empty())
        m_counted.assign(m_chapterCount, UINT32_MAX);
    if (m_counted[c] != UINT32_MAX)
        return m_counted[c];
    for (ChapterCounter* counter : m_counters) {
        uint32_t length = 0;
        if (counter->countChapter(c, &length)) {
            m_counted[c] = length;
            return length;
        }
    }
    chapter(c);
    return m_info[c].length;
}

// Writes the prefix, the kind, c, n and w, as in "qzk1|p|3|120|0". An EPUB adds the chapter's
// path, as in "qzk1|e|2|45|1|text/ch3.xhtml", so that the place survives a change of spine order.
dp::String MuBook::bookmark(const Canonical& position) {
    std::string text = kPrefix;
    text += m_kind == Kind::Pdf ? "p|" : "e|";
    text += std::to_string(position.c) + "|" + std::to_string(position.n) + "|" +
            std::to_string(position.w);
    if (m_kind == Kind::Epub) {
        // Written even when no spine item supplies a path, because positionFromBookmark expects
        // six fields for an EPUB.
        text += "|";
        if (position.c < m_spine.size())
            text += escapePath(m_spine[position.c].path);
    }
    return dp::String(text);
}

dpdoc::PagePosition MuBook::pagePosition(const Canonical& position) {
    dpdoc::PagePosition out{0.0, 0, 0};
    if (position.c >= m_chapterCount)
        return out;
    uint32_t length = lengthOf(position.c);
    uint32_t n = std::min(position.n, length);
    out.p = pageValue(position.c, n, length);
    // The upper half holds the chapter plus one, so sp1 is never 0 for a position made here, and
    // positionFromPage can tell it from one that has only p. Chapter 2, caret 45 is (3 << 32) |
    // 45.
    out.sp1 = (static_cast<uint64_t>(position.c + 1) << 32) | n;
    out.sp2 = position.w;
    return out;
}

bool MuBook::positionFromPage(const dpdoc::PagePosition& page, Canonical* out) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(page.p >= 0.0 && page.p < static_cast<double>(m_pageCount)))
        return false;
    uint64_t whole = static_cast<uint64_t>(page.p);
    uint32_t c;
    if (m_kind == Kind::Pdf) {
        c = static_cast<uint32_t>(whole);
    } else {
        // Finds the first chapter starting after the page and steps back one. With starts 0, 3 and
        // 4, page 3 finds index 2 and gives chapter 1. The first start is 0, so there is always
        // one to step back to.
        auto it = std::upper_bound(m_firstPage.begin(), m_firstPage.end(), whole);
        c = static_cast<uint32_t>(it - m_firstPage.begin()) - 1;
    }
    // Our own positions carry the exact caret; positions of another engine only their p.
    if (page.sp1 != 0) {
        uint64_t chapterPlusOne = page.sp1 >> 32;
        // The exact caret is used only if it names the same chapter as p and its w is 0 or 1;
        // otherwise p alone decides below.
        if (chapterPlusOne == static_cast<uint64_t>(c) + 1 && page.sp2 <= 1) {
            Canonical exact;
            exact.c = c;
            exact.n = static_cast<uint32_t>(page.sp1 & 0xFFFFFFFFu);
            exact.w = static_cast<uint32_t>(page.sp2);
            *out = normalise(exact);
            return true;
        }
    }
    // A PDF page's own start is its first caret whatever its length (one unit in, even of the
    // longest page, lies past it): no need to read the page.
    if (m_kind == Kind::Pdf && page.p == static_cast<double>(c) &&
        pageValue(c, 1, UINT32_MAX) > page.p) {
        Canonical first;
        first.c = c;
        *out = normalise(first);
        return true;
    }
    uint32_t length = lengthOf(c);
    double start =
        m_kind == Kind::Pdf ? static_cast<double>(c) : static_cast<double>(m_firstPage[c]);
    double pages = m_kind == Kind::Pdf ? 1.0 : static_cast<double>(virtualPages(c));
    // Undoes pageValue. On a PDF page of 9 characters, p = 3.57 gives floor(0.57 * 10) = 5.
    // Rounding can put this one off, so the two loops after it settle on the last caret whose
    // value does not pass p, which brings a caret's own value back to that caret.
    double estimate = std::floor((page.p - start) / pages * (static_cast<double>(length) + 1.0));
    uint32_t n = estimate <= 0 ? 0 : estimate >= length ? length : static_cast<uint32_t>(estimate);
    while (n > 0 && pageValue(c, n, length) > page.p) --n;
    while (n < length && pageValue(c, n + 1, length) <= page.p) ++n;
    Canonical found;
    found.c = c;
    found.n = n;
    *out = normalise(found);
    return true;
}

// Reads what bookmark writes, and takes any string without the prefix as a link. A bookmark of the
// other kind of book, or with a field missing or out of range, is refused and leaves `out`
// untouched.
bool MuBook::positionFromBookmark(const std::string& bookmark, Canonical* out) {
    if (bookmark.compare(0, sizeof kPrefix - 1, kPrefix) != 0)
        return resolveLink(bookmark, out);
    std::vector<std::string> parts = splitBars(bookmark);
    const bool pdf = m_kind == Kind::Pdf;
    if (parts.size() != (pdf ? 5u : 6u) || parts[1] != (pdf ? "p" : "e"))
        return false;
    Canonical position;
    if (!parseNumber(parts[2], &position.c) || !parseNumber(parts[3], &position.n) ||
        !parseNumber(parts[4], &position.w) || position.w > 1) {
        return false;
    }
    if (!pdf) {
        std::string path = dp::String::urlDecode(dp::String(parts[5])).str();
        // The index is kept when its path still matches, which also settles a path that occurs
        // twice in the spine. Otherwise the first item with the path is taken, and n and w carry
        // over unchanged.
        if (position.c >= m_spine.size() || m_spine[position.c].path != path) {
            // The spine changed order: the path decides.
            auto it = std::find_if(m_spine.begin(), m_spine.end(),
                                   [&](const EpubSpineItem& item) { return item.path == path; });
            if (it == m_spine.end())
                return false;
            position.c = static_cast<uint32_t>(it - m_spine.begin());
        }
    }
    // For a PDF this is the first check of the page number; for an EPUB it covers a spine longer
    // than the chapter count.
    if (position.c >= m_chapterCount)
        return false;
    *out = normalise(position);
    return true;
}

// Turns a page and a height into a caret. For a PDF, `c` is already the page and `page` is
// ignored. Page numbers out of range are drawn in to the first or last page, and only a bad
// chapter fails.
bool MuBook::locate(uint32_t c, int page, float y, Canonical* out) {
    if (c >= m_chapterCount)
        return false;
    // The measurements are enough here, so a chapter whose text has left the cache is not read
    // again.
    if (!m_info[c].measured)
        chapter(c);
    const ChapterInfo& info = m_info[c];
    size_t inChapter = m_kind == Kind::Pdf ? 0 : static_cast<size_t>(std::max(page, 0));
    if (inChapter >= info.pageStarts.size())
        inChapter = info.pageStarts.size() - 1;
    Canonical found;
    found.c = c;
    found.n = info.pageStarts[inChapter];
    found.w = info.pageStartW[inChapter];
    // A height that is zero, negative, infinite or NaN means the page's start.
    if (std::isfinite(y) && y > 0) {
        auto first = info.marks.begin() + info.firstMark[inChapter];
        auto last = info.marks.begin() + info.firstMark[inChapter + 1];
        // The first mark at or below the height wins. With marks at 100 and 120, a height of 110
        // gives the one at 120, and 130 passes them all.
        auto mark = std::lower_bound(first, last, y,
                                     [](const LineMark& m, float target) { return m.y < target; });
        if (mark != last) {
            found.n = mark->n;
            found.w = mark->w;
        } else if (inChapter + 1 < info.pageStarts.size()) {
            // Below the page's last line: the next page's start.
            found.n = info.pageStarts[inChapter + 1];
            found.w = info.pageStartW[inChapter + 1];
        } else {
            found.n = info.length;
            found.w = 0;
        }
    }
    *out = found;
    return true;
}

// Leaves an entry in m_anchors on every path, an empty one when the markup cannot be read, so the
// work is not repeated and locateAnchor can look the chapter up afterwards without a check. With
// `all` false, only the ids the contents want are looked for, if there are such.
void MuBook::placeChapterAnchors(uint32_t c, const ChapterText& text, bool all,
                                 const unsigned char* kept, size_t keptLength) {
    if (m_anchors.count(c))
        return;
    if (!m_archive || c >= m_spine.size()) {
        m_anchors[c];
        return;
    }
    // MuPDF's read is the archive's markup when it has the size the kit rebuilt the entry at:
    // both inflate the same stored bytes from their start, so reads of one length are alike.
    const char* data = reinterpret_cast<const char*>(kept);
    size_t size = keptLength;
    std::string bytes;
    if (!kept || m_anchorsSlow || keptLength != m_spine[c].markupSize) {
        data = nullptr;
        if (!m_markupOpened) {
            // Set before the attempt, so that an archive that fails to open is not tried again for
            // each chapter.
            m_markupOpened = true;
            std::unique_ptr<ZipArchive> zip(new ZipArchive);
            std::string error;
            if (zip->open(rebuiltArchiveBytes(m_archive), dp::bookLimits(), &error))
                m_markup = std::move(zip);
        }
        const int entry = m_markup ? m_markup->find(m_spine[c].path) : -1;
        std::string error;
        std::vector<std::string> warnings;
        ++m_markupReadsAgain;
        if (entry >= 0 && m_markup->read(static_cast<size_t>(entry), &bytes, &warnings, &error)) {
            data = bytes.data();
            size = bytes.size();
        }
    }
    std::unordered_map<std::string, AnchorPlace> places;
    // One chapter's markup text at a time, in room kept from chapter to chapter.
    MarkupAnchors& markup = m_markupText;
    if (data && (m_anchorsSlow ? parseMarkupAnchors(data, size, &markup)
                               : readMarkupAnchors(data, size, &markup))) {
        auto wanted = m_anchorsWanted.find(c);
        bool cut = false;
        const auto found =
            placeAnchors(markup, text, kAnchorBudget,
                         !all && wanted != m_anchorsWanted.end() ? &wanted->second : nullptr, &cut);
        // Remembers that placing stopped early, so that locateAnchor does not take a missing id as
        // final.
        if (cut)
            m_anchorsCut.insert(c);
        for (const auto& placed : found) {
            // Held to the text's length, so that a place past the last character becomes the end
            // caret.
            const uint32_t n = std::min(placed.second, text.length());
            // As a line's start: after whitespace when the text has some before it.
            const uint32_t w = n < text.length() && text.nonSpace[n] > 0 &&
                                       isSpace(text.text[text.nonSpace[n] - 1])
                                   ? 1
                                   : 0;
            places.emplace(placed.first, AnchorPlace{n, w});
        }
    }
    m_anchors.emplace(c, std::move(places));
    // The room stays for the next chapter, unless a long chapter made it large.
    markup.anchors.clear();
    // Clearing a string keeps its memory; swapping with an empty one gives it back.
    if (markup.text.capacity() > kKeptMarkupText)
        std::u32string().swap(markup.text);
}

// Finds an element by its id, placing the chapter's anchors first if that has not been done. If
// readChapter lays the text out, it places them itself and the call around it returns at once; if
// the text came from the cache, that call does the work.
bool MuBook::locateAnchor(uint32_t c, const std::string& id, Canonical* out) {
    if (c >= m_chapterCount || c >= m_spine.size() || !m_archive)
        return false;
    auto known = m_anchors.find(c);
    if (known == m_anchors.end()) {
        // Read for its anchors now: if its text must be laid out again, MuPDF's read is kept.
        placeChapterAnchors(c, *readChapter(c, true), false);
        known = m_anchors.find(c);
    }
    auto place = known->second.find(id);
    if (place == known->second.end() && m_anchorsCut.count(c)) {
        // An id past the contents' last: the chapter's anchors placed whole.
        const std::shared_ptr<const ChapterText> text = chapter(c);
        // The old entry must go first, because placeChapterAnchors returns at once for a chapter
        // that has one. The iterator `known` dies with it and is looked up again.
        m_anchors.erase(c);
        m_anchorsCut.erase(c);
        placeChapterAnchors(c, *text, true);
        known = m_anchors.find(c);
        place = known->second.find(id);
    }
    if (place == known->second.end())
        return false;
    out->c = c;
    out->n = place->second.n;
    out->w = place->second.w;
    return true;
}

// Gives the spine chapter a link names, or -1 for a PDF, an empty link, an unknown path or a link
// ending in a bare "#". The id is set only on success: "ch3.xhtml#s%202" gives the chapter of
// "ch3.xhtml" and the id "s 2".
int MuBook::linkChapter(const std::string& uri, std::string* id) const {
    const size_t hash = uri.find('#');
    // Without a "#", npos + 1 wraps to 0, which cannot equal the size of a link that is not empty.
    if (m_kind != Kind::Epub || uri.empty() || hash + 1 == uri.size())
        return -1;
    const std::string path = decodedPart(uri, 0, hash);
    const auto found = m_spineChapters.find(path);
    if (found == m_spineChapters.end())
        return -1;
    if (id)
        *id = linkFragment(uri);
    return static_cast<int>(found->second);
}

std::string MuBook::linkFragment(const std::string& uri) {
    const size_t hash = uri.find('#');
    if (hash == std::string::npos)
        return std::string();
    return decodedPart(uri, hash + 1, std::string::npos);
}

bool MuBook::resolveLink(const std::string& uri, Canonical* out) {
    std::string id;
    const int target = linkChapter(uri, &id);
    return resolveLinkTo(uri, target, id, out);
}

// An id that cannot be found in the chapter does not end the search: the link then goes to MuPDF,
// whose answer may be less exact.
bool MuBook::resolveLinkTo(const std::string& uri, int target, const std::string& id,
                           Canonical* out) {
    if (uri.empty())
        return false;
    // A target inside an EPUB chapter: its element, where the markup has it.
    if (target >= 0 && !id.empty() && locateAnchor(static_cast<uint32_t>(target), id, out))
        return true;
    // A spine chapter itself: its start, where the engine's answer (the chapter's first page,
    // no height) leads.
    if (target >= 0 && id.empty())
        return locate(static_cast<uint32_t>(target), 0, 0.0f, out);
    int chapter = -1;
    int page = -1;
    float y = 0;
    if (qzmu_resolve_link(m_doc, uri.c_str(), &chapter, &page, &y) != 0)
        return false;
    // MuPDF's page number is the chapter index in a PDF, so it takes the chapter's place and only
    // the height is passed on.
    if (m_kind == Kind::Pdf)
        return locate(static_cast<uint32_t>(page), 0, y, out);
    return locate(static_cast<uint32_t>(chapter), page, y, out);
}

void MuBook::resolveToc(TocNode& node) {
    // Set whatever the outcome; `found` tells whether the position may be used, and node.position
    // is left as it was when nothing was found.
    node.resolved = true;
    Canonical position;
    bool found = false;
    if (node.chapter >= 0 && node.page >= 0) {
        found = m_kind == Kind::Pdf
                    ? locate(static_cast<uint32_t>(node.page), 0, node.y, &position)
                    : locate(static_cast<uint32_t>(node.chapter), node.page, node.y, &position);
    } else if (m_kind != Kind::Pdf || !node.uri.empty()) {
        // A PDF entry the outline reader could not place has no link to try. The chapter its
        // link names was found when the contents were read.
        found = resolveLinkTo(node.uri, node.linkChapter,
                              node.linkChapter >= 0 ? linkFragment(node.uri) : std::string(),
                              &position);
    }
    node.found = found;
    if (found)
        node.position = position;
}

// Gives the page to begin looking from without reading any text, or -1 when the entry names no
// usable chapter. For an EPUB that is the chapter's first page, not the entry's exact place.
double MuBook::tocTargetPage(const TocNode& node) {
    const bool placed = node.chapter >= 0 && node.page >= 0;
    // A PDF entry the engine placed names its page, which is its chapter: resolveToc places it
    // within that page, or finds none past the last page. Other PDF entries go through links.
    if (m_kind == Kind::Pdf)
        return placed ? static_cast<double>(node.page) : -1.0;
    // An EPUB entry lies in the chapter the engine or its link names, on a page from the
    // chapter's first (pages follow the spine's sizes, known at open); its place is found from
    // that chapter's text, which a walk has read once it reaches that page.
    const int c = placed ? node.chapter : node.linkChapter;
    if (c < 0 || static_cast<uint32_t>(c) >= m_chapterCount ||
        static_cast<size_t>(c) >= m_firstPage.size())
        return -1.0;
    return static_cast<double>(m_firstPage[static_cast<size_t>(c)]);
}

// Built once. The root is stored before the outline is read, so after a failure later calls get
// the same empty root and do not try again. Entries are left unresolved, since finding their
// places can mean laying out chapters.
std::shared_ptr<TocNode> MuBook::tocRoot() {
    if (m_toc)
        return m_toc;
    m_toc = std::make_shared<TocNode>();
    m_toc->resolved = true;
    qzmu_toc_entry* entries = nullptr;
    int count = 0;
    int flags = 0;
    if (qzmu_outline(m_doc, &entries, &count, &flags) != 0) {
        if (m_kind == Kind::Pdf)
            m_tocWarnings.push_back(std::string("W_PDF_OUTLINE ") + qzmu_error());
        return m_toc;
    }
    static const struct {
        int flag;
        const char* text;
    } kOutlineFlags[] = {
        {QZMU_OUTLINE_REVISITED, "an outline item is named a second time; its chain ends there"},
        {QZMU_OUTLINE_PAST_LAST, "outline entries point past the last page; they are dropped"},
        {QZMU_OUTLINE_DEEP, "outline entries nested deeper than 64 levels are dropped"},
        {QZMU_OUTLINE_CUT, "more than 65536 outline entries; the rest are dropped"},
        {QZMU_OUTLINE_BROKEN, "outline items that cannot be read are dropped"},
        {QZMU_OUTLINE_NO_TARGET, "outline entries name no place in the book"},
        {QZMU_OUTLINE_LONG_TITLE, "outline titles longer than 4096 bytes are cut"},
    };
    for (const auto& known : kOutlineFlags) {
        if (flags & known.flag)
            m_tocWarnings.push_back(std::string("W_PDF_OUTLINE ") + known.text);
    }
    TocTreeBuilder tree(m_toc.get());
    for (int i = 0; i < count; ++i) {
        const qzmu_toc_entry& entry = entries[i];
        auto node = std::make_shared<TocNode>();
        node->title = dp::String(stripSoftHyphenText(entry.title));
        node->uri = entry.uri ? entry.uri : "";
        node->chapter = entry.chapter;
        node->page = entry.page;
        node->y = entry.y;
        // An entry the engine does not place is found by its link (resolveToc): the chapter it
        // names and its id, found once here.
        const bool placed = node->chapter >= 0 && node->page >= 0;
        std::string id;
        if (!placed)
            node->linkChapter = linkChapter(node->uri, &id);
        // Collected for the whole outline before the entries are resolved, so that reading a
        // chapter once can place all the ids the contents want from it.
        if (node->linkChapter >= 0 && !id.empty())
            m_anchorsWanted[static_cast<uint32_t>(node->linkChapter)].insert(std::move(id));
        tree.add(entry.level, std::move(node));
    }
    qzmu_outline_free(entries, count);
    return m_toc;
}

// Replaces the labels held so far and returns warnings rather than failing. After an error the
// list is empty, and pageName falls back to plain page numbers.
std::vector<std::string> MuBook::loadPageLabels(uint32_t maxLabels) {
    std::vector<std::string> warnings;
    m_labels.clear();
    if (m_kind != Kind::Pdf)
        return warnings;
    qzmu_page_label* labels = nullptr;
    int count = 0;
    int flags = 0;
    // The count goes to MuPDF's side as an int, so a larger limit is lowered rather than turning
    // negative.
    const int bound = static_cast<int>(std::min<uint32_t>(maxLabels, INT32_MAX));
    if (qzmu_pdf_page_labels(m_doc, bound, &labels, &count, &flags) != 0) {
        warnings.push_back(std::string("W_PDF_PAGE_LABELS ") + qzmu_error());
        return warnings;
    }
    for (int i = 0; i < count; ++i) {
        m_labels.push_back(
            PageLabel{labels[i].start, labels[i].style, labels[i].prefix, labels[i].first});
    }
    qzmu_page_labels_free(labels, count);
    if (flags & QZMU_LABELS_REVISITED)
        warnings.push_back("W_PDF_PAGE_LABELS the page-label tree names a node twice");
    if (flags & QZMU_LABELS_CUT) {
        warnings.push_back("W_PDF_PAGE_LABELS more than " + std::to_string(maxLabels) +
                           " label ranges (maxPageLabels); the rest are ignored");
    }
    return warnings;
}

std::string MuBook::pageName(double pagePosition) {
    if (!(pagePosition >= 0.0 && pagePosition < static_cast<double>(m_pageCount)))
        return "";
    // Drops the fraction, so any place on a page gets that page's name: 3.7 is page index 3, named
    // "4" where no label applies.
    const int64_t page = static_cast<int64_t>(pagePosition);
    if (m_kind == Kind::Epub)
        return std::to_string(page + 1);
    // The range holding the page: the last one starting at or before it.
    auto after =
        std::upper_bound(m_labels.begin(), m_labels.end(), page,
                         [](int64_t p, const PageLabel& label) { return p < label.start; });
    std::string label;
    if (after != m_labels.begin()) {
        const PageLabel& range = *(after - 1);
        int64_t number = 0;
        // Counts on from the range's first number: a range starting at page index 4 with style r
        // and first number 1 gives page index 6 the number 3, so "iii". A sum that does not fit is
        // set to the limit instead of wrapping.
        if (__builtin_add_overflow(range.first, page - range.start, &number))
            number = range.first < 0 ? INT64_MIN : INT64_MAX;
        label = formatPageLabel(range.style, range.prefix, number);
    }
    // A page list is never blank: a page without a label gets its number.
    return label.empty() ? std::to_string(page + 1) : label;
}

}  // namespace qzkit
