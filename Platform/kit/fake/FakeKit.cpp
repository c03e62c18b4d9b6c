/*
 * Stands in for a document engine: books given as plain strings are served through the dpdoc
 * interfaces, and calls are written to a log that can be read back. A factory registered here
 * makes a FakeDocument, whose setURL looks the book up by URL, plays out its scripted resource
 * requests, errors and password prompts, then builds a FakeCore. Locations, the table of contents
 * and renderers share that core, so queries made before a successful load return null or empty
 * results. The renderer treats one page as one screen and places characters on a fixed grid, which
 * makes painting, hit tests and range boxes predictable. Books, log and recorded answers live in
 * one global State, so a book has to be added before its URL is opened.
 */
#include "FakeKit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "KitEngine.h"
#include "KitObjects.h"
#include "KitRenderer.h"

namespace dpfake {
namespace {

// Passed both when registering and when unregistering the factories; the two have to agree for
// uninstall to name the same entries.
constexpr int kPriority = 100;

// answers is keyed by the URL, a slash and the path, and holds the bytes the client supplied for
// that resource or subdocument style during setURL.
struct State {
    std::map<std::string, Book> books;
    std::vector<std::string> log;
    std::map<std::string, std::string> answers;
};

// Allocated once and never freed, so it stays usable while other static objects are being
// destroyed at exit. It does no locking of its own.
State& state() {
    static auto* s = new State;
    return *s;
}

void record(const std::string& entry) {
    state().log.push_back(entry);
}

// 17 significant digits are enough to read the exact double back from the log. The text can look
// longer than expected: 1.5 logs as 1.5, but 0.1 logs as 0.10000000000000001. The longest result,
// with sign, point and exponent, fits well within 40 bytes.
std::string number(double value) {
    char buffer[40];
    snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// Holds the converted text of the book, one chapter per page, and maps between three ways of
// naming a place: a canonical position, a single offset through the whole book (the bookmark) and
// a fractional page number.
class FakeCore : public qzkit::BookCore {
  public:
    explicit FakeCore(const Book& book) {
        uint64_t running = 0;
        bool textBefore = false;
        for (const std::string& page : book.pages) {
            auto text = std::make_shared<const qzkit::ChapterText>(qzkit::chapterFromUtf8(page));
            if (!text->text.empty()) {
                // One offset is left free between two pages that have text, so the end of one and
                // the start of the next get different bookmarks. Empty pages add no gap. Pages
                // "abc", "" and "de" start at 0, 3 and 4: offset 3 is the end of "abc" and offset
                // 4 is the "d".
                if (textBefore)
                    ++running;
                textBefore = true;
            }
            m_start.push_back(running);
            running += text->text.size();
            m_chapters.push_back(std::move(text));
        }
        m_pageNames = book.pageNames;
    }

    uint32_t chapterCount() override { return static_cast<uint32_t>(m_chapters.size()); }
    // An index past the last page yields a shared empty chapter instead of null, so callers may
    // read its text and length without checking.
    std::shared_ptr<const qzkit::ChapterText> chapter(uint32_t c) override {
        static const auto* const kEmpty = new std::shared_ptr<const qzkit::ChapterText>(
            std::make_shared<const qzkit::ChapterText>());
        return c < m_chapters.size() ? m_chapters[c] : *kEmpty;
    }

    // The result is the decimal offset of the caret, the form fromOffset turns back into a
    // position. A caret outside the book, as when there are no pages, gives "0".
    dp::String bookmark(const qzkit::Canonical& position) override {
        qzkit::Caret caret = qzkit::toCaret(*this, position);
        if (caret.c >= m_start.size())
            return dp::String("0");
        return dp::String(std::to_string(m_start[caret.c] + caret.index));
    }

    // Dividing by length + 1 keeps the end of a page below the next whole number. On page 2 with
    // length 9, n = 3 gives 2.3 and n = 9 gives 2.9, while 3.0 is the start of page 3.
    dpdoc::PagePosition pagePosition(const qzkit::Canonical& position) override {
        uint32_t length = chapter(position.c)->length();
        uint32_t n = std::min(position.n, length);
        dpdoc::PagePosition out;
        out.p = position.c + static_cast<double>(n) / (static_cast<double>(length) + 1.0);
        // Packs the exact place beside the rounded double: page + 1 in the upper half, n in the
        // lower. Adding 1 keeps the value nonzero for page 0, since fromPage reads zero as "no
        // exact place given".
        out.sp1 = (static_cast<uint64_t>(position.c + 1) << 32) | n;
        out.sp2 = position.w;
        return out;
    }

    // buildToc fills in the nodes up front, so there is nothing left to look up here.
    void resolveToc(qzkit::TocNode& node) override { node.resolved = true; }

    // Inverse of bookmark. Fails only when the book has no pages; an offset beyond the end is
    // pulled back to the end of the last page with text.
    bool fromOffset(uint64_t offset, qzkit::Canonical* out) {
        if (m_chapters.empty())
            return false;
        // The last chapter starting at or before the offset holds it, or the gap before the
        // next chapter.
        for (uint32_t c = chapterCount(); c-- > 0;) {
            // An empty page shares its start with the end of the text before it, so it is passed
            // over in favour of the page that holds characters.
            if (m_start[c] > offset || m_chapters[c]->text.empty())
                continue;
            // The clamp catches offsets past the end of the text. With pages "abc" and "de"
            // starting at 0 and 4, offset 50 becomes index 2 of the second page.
            uint64_t index = std::min<uint64_t>(offset - m_start[c], m_chapters[c]->text.size());
            *out = qzkit::canonicalAt(c, *m_chapters[c], static_cast<uint32_t>(index));
            return true;
        }
        *out = qzkit::Canonical();
        // Reached when no page has text; the default position still counts as found.
        return true;
    }

    // Inverse of pagePosition. The exact place in sp1 and sp2 is used if it belongs to the page p
    // falls on; otherwise the place is worked out from the fraction alone.
    bool fromPage(const dpdoc::PagePosition& page, qzkit::Canonical* out) {
        // Written as a negated range test so that NaN is refused too, before the cast to an
        // integer.
        if (!(page.p >= 0.0 && page.p < static_cast<double>(m_chapters.size())))
            return false;
        uint32_t c = static_cast<uint32_t>(page.p);
        qzkit::Canonical found;
        found.c = c;
        // The upper half must name the same page as p. If a caller changed p but kept old sp
        // values, they are ignored and the fraction decides.
        if (page.sp1 != 0 && (page.sp1 >> 32) == static_cast<uint64_t>(c) + 1) {
            found.n = static_cast<uint32_t>(page.sp1 & 0xFFFFFFFFu);
            found.w = page.sp2 ? 1 : 0;
        } else {
            uint32_t length = m_chapters[c]->length();
            double frac = (page.p - c) * (static_cast<double>(length) + 1.0);
            // The product is only a first guess, because rounding can put it one step off; the two
            // loops then settle on the largest n whose page position is not above p. For p = 2.3
            // and length 9, (2.3 - 2) * 10 comes out just under 3, so the guess is 2 and the
            // second loop raises it to 3.
            uint32_t n = static_cast<uint32_t>(std::min<double>(std::floor(frac), length));
            while (n > 0 && pagePosition({c, n, 0}).p > page.p) --n;
            while (n < length && pagePosition({c, n + 1, 0}).p <= page.p) ++n;
            found.n = n;
        }
        *out = normalise(found);
        return true;
    }

    // Pages without a name of their own get their number counted from 1: with no names, p = 3.7
    // lies on index 3 and gives "4". Outside the book, or for NaN, the name is empty.
    std::string pageName(double p) {
        if (!(p >= 0.0 && p < static_cast<double>(m_chapters.size())))
            return "";
        size_t page = static_cast<size_t>(p);
        if (page < m_pageNames.size())
            return m_pageNames[page];
        return std::to_string(page + 1);
    }

  private:
    std::vector<std::shared_ptr<const qzkit::ChapterText>> m_chapters;
    // Book-wide offset at which each page starts, parallel to m_chapters and never decreasing;
    // fromOffset depends on that order when it searches backwards.
    std::vector<uint64_t> m_start;
    std::vector<std::string> m_pageNames;
};

std::string matrixText(const dpdoc::Matrix& m) {
    return number(m.a) + " " + number(m.b) + " " + number(m.c) + " " + number(m.d) + " " +
           number(m.e) + " " + number(m.f);
}

// Shows page m_screen of the shared core. Setters only note that the layout is out of date; the
// next query or move calls ensureLayout, which tells the client. The renderer copies the sizes and
// links and shares the core, so it doesn't depend on the document staying alive.
class FakeRenderer : public qzkit::Counted<dpdoc::Renderer> {
  public:
    FakeRenderer(std::shared_ptr<FakeCore> core, const Book& book, dpdoc::RendererClient* client)
        : m_core(std::move(core)), m_sizes(book.pageSizes), m_links(book.links), m_client(client) {}

    void setPageDecoration(const dpdoc::PageDecoration& d) override {
        dp::KitLockGuard guard;
        record("renderer.setPageDecoration " + std::to_string(d.pageColor) + " " +
               std::to_string(d.deskColor));
        // Doesn't mark the layout dirty: the colours are read afresh by paint and move nothing.
        m_settings.setDecoration(d);
    }
    void setNavigationMatrix(const dpdoc::Matrix& m) override {
        dp::KitLockGuard guard;
        record("renderer.setNavigationMatrix " + matrixText(m));
        // Here and in the setters below, the flag is combined with |= so that a call that changes
        // nothing can't wipe out an earlier change still waiting for ensureLayout.
        m_dirty |= m_settings.setNavigation(m);
    }
    void setEnvironmentMatrix(const dpdoc::Matrix& m) override {
        dp::KitLockGuard guard;
        record("renderer.setEnvironmentMatrix " + matrixText(m));
        m_dirty |= m_settings.setEnvironment(m);
    }
    void setDefaultFontSize(double size) override {
        dp::KitLockGuard guard;
        record("renderer.setDefaultFontSize " + number(size));
        m_dirty |= m_settings.setFontSize(size);
    }
    void setMargins(double top, double right, double bottom, double left) override {
        dp::KitLockGuard guard;
        record("renderer.setMargins " + number(top) + " " + number(right) + " " + number(bottom) +
               " " + number(left));
        m_dirty |= m_settings.setMargins(top, right, bottom, left);
    }
    // The scroll choice goes into the log but has no effect on layout.
    void setViewport(double width, double height, bool scroll) override {
        dp::KitLockGuard guard;
        record("renderer.setViewport " + number(width) + " " + number(height) + " " +
               (scroll ? "1" : "0"));
        m_dirty |= m_settings.setViewport(width, height);
    }
    void showPageNumbers(bool show) override {
        dp::KitLockGuard guard;
        record(std::string("renderer.showPageNumbers ") + (show ? "1" : "0"));
    }
    void getNaturalSize(dpdoc::Rectangle* size) override {
        dp::KitLockGuard guard;
        record("renderer.getNaturalSize");
        ensureLayout();
        if (size)
            *size = pageBox();
    }
    // Fills the background, then the page box, then one black box for each character that isn't a
    // space. No glyphs are drawn, so the pixels follow from the text, the grid and the matrix
    // alone.
    void paint(int x0, int y0, int x1, int y1, dpdoc::Surface* surface) override {
        dp::KitLockGuard guard;
        record("renderer.paint " + std::to_string(x0) + " " + std::to_string(y0) + " " +
               std::to_string(x1) + " " + std::to_string(y1));
        ensureLayout();
        qzkit::CheckedOut out(surface, x0, y0, x1, y1);
        if (!out.ok())
            return;
        const dpdoc::Matrix ctm = contentToDevice();
        const dpdoc::PageDecoration& decoration = m_settings.decoration();
        int px0, py0, px1, py1;
        qzkit::deviceBounds(ctm, pageBox(), &px0, &py0, &px1, &py1);
        // A page with its own size sits on the desk colour. Without page sizes the page colour
        // covers the whole requested area.
        out.fill(x0, y0, x1, y1, fixed() ? decoration.deskColor : decoration.pageColor);
        out.fill(px0, py0, px1, py1, decoration.pageColor);
        const std::u32string& text = m_core->chapter(m_screen)->text;
        for (size_t i = 0; i < text.size(); ++i) {
            if (qzkit::isSpace(text[i]))
                continue;
            dpdoc::Rectangle ink = cell(i);
            // The box is smaller than its cell, which leaves a visible gap between neighbouring
            // characters and between rows.
            ink.x0 += 2;
            ink.x1 -= 2;
            ink.y0 += 4;
            ink.y1 -= 2;
            int ix0, iy0, ix1, iy1;
            qzkit::deviceBounds(ctm, ink, &ix0, &iy0, &ix1, &iy1);
            out.fill(ix0, iy0, ix1, iy1, 0x000000);
        }
        out.finish();
    }
    // Returns false and stays put for a null location, one that positionOf can't place in this
    // core, or a book without pages.
    bool navigateToLocation(const dp::ref<dpdoc::Location>& location) override {
        dp::KitLockGuard guard;
        record("renderer.navigateToLocation " +
               (location ? location->getBookmark().str() : "null"));
        // Runs first so that a layout change still pending is reported for the old screen before
        // the move.
        ensureLayout();
        qzkit::Canonical position;
        if (!location || !qzkit::positionOf(location, m_core.get(), &position) ||
            m_core->chapterCount() == 0) {
            return false;
        }
        // Keeps the exact position, not just the page, for getCurrentLocation. The client is
        // notified only if the page changes, so moving within a page is silent.
        m_anchor = m_core->normalise(position);
        if (m_anchor.c != m_screen) {
            m_screen = m_anchor.c;
            changed();
        }
        return true;
    }
    bool nextScreen() override {
        dp::KitLockGuard guard;
        record("renderer.nextScreen");
        return move(+1);
    }
    bool previousScreen() override {
        dp::KitLockGuard guard;
        record("renderer.previousScreen");
        return move(-1);
    }
    bool isAtBeginning() override {
        dp::KitLockGuard guard;
        record("renderer.isAtBeginning");
        ensureLayout();
        return m_screen == 0;
    }
    bool isAtEnd() override {
        dp::KitLockGuard guard;
        record("renderer.isAtEnd");
        ensureLayout();
        // Adding 1 on the left avoids subtracting from an unsigned count of zero. A book without
        // pages is therefore at its beginning and its end at once.
        return m_screen + 1 >= m_core->chapterCount();
    }
    dp::ref<dpdoc::Location> getScreenBeginning() override {
        dp::KitLockGuard guard;
        record("renderer.getScreenBeginning");
        ensureLayout();
        return beginningOf(m_screen);
    }
    // The end of a screen is the beginning of the next page; on the last page it is the end of the
    // book.
    dp::ref<dpdoc::Location> getScreenEnd() override {
        dp::KitLockGuard guard;
        record("renderer.getScreenEnd");
        ensureLayout();
        if (m_screen + 1 < m_core->chapterCount())
            return beginningOf(m_screen + 1);
        return m_core->chapterCount() ? qzkit::makeLocation(m_core, m_core->end()) : nullptr;
    }
    dp::ref<dpdoc::Location> getCurrentLocation() override {
        dp::KitLockGuard guard;
        record("renderer.getCurrentLocation");
        ensureLayout();
        return m_core->chapterCount() ? qzkit::makeLocation(m_core, m_anchor) : nullptr;
    }
    // Bit 4 of flags asks for the nearest character instead of an exact hit. Returns null if the
    // matrix can't be inverted, the page has no text, or an exact hit was asked for and missed.
    dp::ref<dpdoc::Location> hitTest(double x, double y, unsigned int flags) override {
        dp::KitLockGuard guard;
        record("renderer.hitTest " + number(x) + " " + number(y) + " " + std::to_string(flags));
        ensureLayout();
        double cx, cy;
        size_t index;
        if (!toContent(x, y, &cx, &cy) || !cellAt(cx, cy, (flags & 4) != 0, &index))
            return nullptr;
        // A point in the right half of a cell gives the place after that character, one in the
        // left half the place before it. Adding the bool to index below moves it by 0 or 1.
        const bool after = cx - cell(index).x0 > kCellWidth / 2;
        std::shared_ptr<const qzkit::ChapterText> text = m_core->chapter(m_screen);
        return qzkit::makeLocation(
            m_core, qzkit::canonicalAt(m_screen, *text, static_cast<uint32_t>(index + after)));
    }
    // Only events of kind 2 are handled. Type 0 reports the cursor and counts as handled wherever
    // it lands; type 3 counts only on a link. A null event returns before anything is logged.
    bool handleEvent(dpdoc::MouseEvent* event) override {
        dp::KitLockGuard guard;
        if (!event)
            return false;
        record("renderer.handleEvent " + std::to_string(event->getType()) + " " +
               number(event->getX()) + " " + number(event->getY()));
        ensureLayout();
        double cx, cy;
        if (event->getEventKind() != 2 || !toContent(event->getX(), event->getY(), &cx, &cy))
            return false;
        const Link* link = linkAt(cx, cy);
        if (event->getType() == 0) {
            dpdoc::MouseLocationInfo info;
            size_t index;
            // A link wins over the text beneath it. The && matters: index is set only when cellAt
            // succeeds, so it must not be read otherwise.
            info.cursor = link ? 4
                          : cellAt(cx, cy, false, &index) &&
                                  !qzkit::isSpace(m_core->chapter(m_screen)->text[index])
                              ? 20
                              : 0;
            if (m_client)
                m_client->reportMouseLocationInfo(info);
            return true;
        }
        if (event->getType() == 3 && link) {
            if (m_client)
                m_client->navigateToURL(dp::String(link->uri), dp::String(""));
            return true;
        }
        return false;
    }
    // Returns boxes for the part of the range on the current screen. A null or unplaceable end, or
    // a range on other pages, gives an object with no boxes rather than null.
    dpdoc::RangeInfo* getRangeInfo(const dp::ref<dpdoc::Location>& start,
                                   const dp::ref<dpdoc::Location>& end) override {
        dp::KitLockGuard guard;
        record("renderer.getRangeInfo " + (start ? start->getBookmark().str() : "null") + " " +
               (end ? end->getBookmark().str() : "null"));
        ensureLayout();
        std::vector<dpdoc::Rectangle> boxes;
        qzkit::Canonical a, b;
        if (start && end && qzkit::positionOf(start, m_core.get(), &a) &&
            qzkit::positionOf(end, m_core.get(), &b) && m_core->chapterCount() > 0) {
            std::shared_ptr<const qzkit::ChapterText> text = m_core->chapter(m_screen);
            a = m_core->normalise(a);
            b = m_core->normalise(b);
            // Clips the range to this page: a start on an earlier page becomes 0, and one on a
            // later page becomes the text size, which leaves the loop nothing to do. The end is
            // clipped the same way in reverse.
            const size_t from = a.c < m_screen   ? 0
                                : a.c > m_screen ? text->text.size()
                                                 : qzkit::caretIndex(*text, a.n, a.w);
            const size_t to = b.c > m_screen   ? text->text.size()
                              : b.c < m_screen ? 0
                                               : qzkit::caretIndex(*text, b.n, b.w);
            size_t row = SIZE_MAX;
            for (size_t i = from; i < to; ++i) {
                if (qzkit::isSpace(text->text[i]))
                    continue;
                const dpdoc::Rectangle c = cell(i);
                // Makes one box per grid row. Spaces are skipped, but the box stretches to the
                // next visible character: "ab cd" within one row gives a single box over five
                // cells, while spaces at either end of the row stay outside.
                if (i / kColumns != row) {
                    row = i / kColumns;
                    boxes.push_back(c);
                } else {
                    boxes.back().x1 = c.x1;
                }
            }
        }
        return qzkit::handOut(new qzkit::RangeBoxes(std::move(boxes), contentToDevice()));
    }

  private:
    // True when the book gives page sizes; otherwise each page takes the size of the viewport.
    bool fixed() const { return !m_sizes.empty(); }
    dpdoc::Rectangle pageBox() const {
        dpdoc::Rectangle box;
        if (fixed()) {
            // A list shorter than the book repeats its last size: with two sizes, page 5 uses
            // entry 1.
            const auto& size = m_sizes[std::min<size_t>(m_screen, m_sizes.size() - 1)];
            box.x1 = size.first;
            box.y1 = size.second;
        } else {
            box.x1 = m_settings.viewportWidth();
            box.y1 = m_settings.viewportHeight();
        }
        return box;
    }
    // Characters fill rows of kColumns from left to right, line breaks included, since the place
    // depends on the index alone. The page height sets no limit on the rows.
    static dpdoc::Rectangle cell(size_t index) {
        dpdoc::Rectangle box;
        box.x0 = static_cast<double>(index % kColumns) * kCellWidth;
        box.y0 = static_cast<double>(index / kColumns) * kCellHeight;
        box.x1 = box.x0 + kCellWidth;
        box.y1 = box.y0 + kCellHeight;
        return box;
    }
    dpdoc::Matrix contentToDevice() const { return m_settings.contentToDevice(!fixed()); }
    // Takes a device point back to page coordinates, in which cells and links are given. Fails,
    // leaving cx and cy unset, if the matrix has no inverse.
    bool toContent(double x, double y, double* cx, double* cy) const {
        dpdoc::Matrix inverse;
        if (!qzkit::invert(contentToDevice(), &inverse))
            return false;
        *cx = x;
        *cy = y;
        qzkit::apply(inverse, cx, cy);
        return true;
    }
    // Finds the character under a point in page coordinates. With nearest set it fails only on a
    // page without text; otherwise the point has to lie on a cell that is in use.
    bool cellAt(double cx, double cy, bool nearest, size_t* index) {
        const size_t size = m_core->chapter(m_screen)->text.size();
        if (size == 0)
            return false;
        double col = std::floor(cx / kCellWidth);
        double row = std::floor(cy / kCellHeight);
        if (nearest) {
            // Clamping is done on doubles, so a point far outside the page is brought into range
            // before any conversion to an integer.
            col = std::min(std::max(col, 0.0), static_cast<double>(kColumns - 1));
            row = std::min(std::max(row, 0.0), static_cast<double>((size - 1) / kColumns));
        } else if (col < 0 || col >= kColumns || row < 0) {
            return false;
        }
        const double found = row * kColumns + col;
        // The last row may be only partly filled, so even a clamped column can lie beyond the
        // text; the last character is then the nearest.
        if (found >= static_cast<double>(size)) {
            if (!nearest)
                return false;
            *index = size - 1;
            return true;
        }
        *index = static_cast<size_t>(found);
        return true;
    }
    // Edges count as inside, and where links overlap the first in the book's list wins.
    const Link* linkAt(double cx, double cy) const {
        for (const Link& link : m_links) {
            if (link.page == static_cast<int>(m_screen) && cx >= link.x0 && cx <= link.x1 &&
                cy >= link.y0 && cy <= link.y1) {
                return &link;
            }
        }
        return nullptr;
    }
    dp::ref<dpdoc::Location> beginningOf(uint32_t page) {
        if (m_core->chapterCount() == 0)
            return nullptr;
        qzkit::Canonical start;
        start.c = page;
        return qzkit::makeLocation(m_core, m_core->normalise(start));
    }
    // Has to run before a query reads the screen, so that the client hears of changed settings
    // first.
    void ensureLayout() {
        if (!m_dirty)
            return;
        // Cleared before the client is called, so a client that queries the renderer from its
        // callback doesn't set off the same notice again.
        m_dirty = false;
        // A screen is a page whatever the layout; what the client shows still changed.
        if (m_laidOut)
            changed();
        m_laidOut = true;
    }
    // Shared by nextScreen and previousScreen. Steps one page, puts the anchor at the start of it
    // and notifies the client; at either end of the book it returns false and changes nothing.
    bool move(int step) {
        ensureLayout();
        // Signed 64-bit, so stepping back from page 0 gives -1 and is refused instead of wrapping
        // to a huge page number.
        const int64_t next = static_cast<int64_t>(m_screen) + step;
        if (next < 0 || next >= static_cast<int64_t>(m_core->chapterCount()))
            return false;
        m_screen = static_cast<uint32_t>(next);
        m_anchor = qzkit::Canonical();
        m_anchor.c = m_screen;
        m_anchor = m_core->normalise(m_anchor);
        changed();
        return true;
    }
    // Asks for a repaint of the whole page box in device coordinates, then reports the navigation.
    // Callers set m_screen and m_anchor first, because the client may query them from inside these
    // calls.
    void changed() {
        if (!m_client)
            return;
        int x0, y0, x1, y1;
        qzkit::deviceBounds(contentToDevice(), pageBox(), &x0, &y0, &x1, &y1);
        m_client->requestRepaint(x0, y0, x1, y1);
        m_client->reportInternalNavigation();
    }

    std::shared_ptr<FakeCore> m_core;
    std::vector<std::pair<double, double>> m_sizes;
    std::vector<Link> m_links;
    dpdoc::RendererClient* m_client;
    qzkit::RendererSettings m_settings;
    bool m_dirty = true;  // the first query lays out, telling nobody
    bool m_laidOut = false;
    uint32_t m_screen = 0;
    // The place last navigated to, on page m_screen; it can lie in the middle of the page.
    qzkit::Canonical m_anchor;
};

// Loads one book and answers queries about it. m_core stays null until a load succeeds, and the
// query methods test it first.
class FakeDocument : public qzkit::Counted<dpdoc::Document> {
  public:
    explicit FakeDocument(dpdoc::DocumentClient* client)
        : m_client(client ? client : &qzkit::nullClient()) {}

    // Runs the whole load before returning, calling the client back along the way: resources,
    // subdocument styles, scripted errors, password, then the final state. Exactly one loading
    // state is reported, LS_ERROR or LS_COMPLETE.
    void setURL(const dp::String& url) override {
        dp::KitLockGuard guard;
        record("setURL " + url.str());
        auto it = state().books.find(url.str());
        if (it == state().books.end()) {
            m_errors.push_back("E_STREAM_ERROR no such book");
            m_client->reportDocumentError(dp::String(m_errors.back()));
            m_client->reportLoadingState(dpdoc::LS_ERROR);
            return;
        }
        // A copy, because the client callbacks below could add or reset books and leave the
        // iterator dangling.
        const Book book = it->second;
        for (const std::string& path : book.resources) {
            std::string name = url.str() + "/" + path;
            dpio::Stream* given = dpio::Stream::createDataStream(
                dp::String("text/plain"), dp::Data(std::string("fake ") + path));
            // The client may hand back the offered stream, a different one or null. Only the
            // returned stream is read and released here; the offered one is left to the client.
            dpio::Stream* used = m_client->replaceResourceStream(dp::String(name), given);
            std::string bytes;
            // An entry appears only if the stream could be read to its end, so a missing key means
            // that the client gave nothing usable.
            if (used && dpio::Stream::readAll(used, bytes))
                state().answers[name] = bytes;
            if (used)
                used->release();
        }
        for (const std::string& path : book.subdocuments) {
            std::string name = url.str() + "/" + path;
            dpio::Stream* style = m_client->getResourceStreamForSubdocument(
                dp::String("res:///userStyle.css"), dp::String(name), dpio::SC_SYNCHRONOUS);
            std::string bytes;
            if (style && dpio::Stream::readAll(style, bytes))
                state().answers[name] = bytes;
            if (style)
                style->release();
        }
        // These errors are listed and reported but don't stop the load; only book.fails or the
        // password does that.
        for (const std::string& error : book.errors) {
            m_errors.push_back(error);
            m_client->reportDocumentError(dp::String(error));
        }
        if (!book.password.empty()) {
            bool opened = false;
            int tries = 0;
            while (tries < 5 && !opened) {
                // The answer has to arrive through setDocumentPassword before
                // requestDocumentPassword returns. That call takes the kit lock again while this
                // method holds it, so a client answering on the same thread relies on the lock
                // being re-entrant.
                m_offered = false;
                m_client->requestDocumentPassword();
                // A client that offers nothing ends the prompting at once; wrong passwords are
                // allowed up to five times.
                if (!m_offered)
                    break;
                ++tries;
                opened = m_password == book.password;
            }
            if (!opened) {
                // Tells "never answered" from "answered wrongly": two wrong passwords followed by
                // no answer leave tries at 2 and give F_PASSWORD_INCORRECT.
                m_errors.push_back(tries == 0 ? "F_PASSWORD_REQUIRED" : "F_PASSWORD_INCORRECT");
                m_client->reportLoadingState(dpdoc::LS_ERROR);
                return;
            }
        }
        if (book.fails) {
            m_client->reportLoadingState(dpdoc::LS_ERROR);
            return;
        }
        m_book = book;
        // The core must exist before buildToc, which resolves offsets through it, and both must be
        // ready before LS_COMPLETE, since the client may start querying from that callback.
        m_core = std::make_shared<FakeCore>(book);
        buildToc();
        m_client->reportLoadingState(dpdoc::LS_COMPLETE);
    }

    void setDocumentPassword(const dp::String& password) override {
        dp::KitLockGuard guard;
        // The log notes the call but not the password.
        record("setDocumentPassword");
        m_offered = true;
        m_password = password.str();
    }

    dpdoc::ErrorList* getErrorList() override {
        dp::KitLockGuard guard;
        record("getErrorList");
        return qzkit::handOut(new qzkit::StringList(m_errors));
    }

    dpdoc::MetadataItem* getMetadata(const dp::String& name, int index) override {
        dp::KitLockGuard guard;
        record("getMetadata " + name.str() + " " + std::to_string(index));
        // Each name holds a single value, so an index other than 0 finds nothing.
        if (!m_core || index != 0)
            return nullptr;
        auto it = m_book.metadata.find(name.str());
        if (it == m_book.metadata.end())
            return nullptr;
        return qzkit::handOut(new qzkit::ValueItem(it->second));
    }

    dpdoc::TOCItem* getTocRoot() override {
        dp::KitLockGuard guard;
        record("getTocRoot");
        if (!m_core)
            return nullptr;
        return qzkit::handOut(new qzkit::TocItem(m_core, m_toc));
    }

    double getPageCount() override {
        dp::KitLockGuard guard;
        record("getPageCount");
        return m_core ? static_cast<double>(m_core->chapterCount()) : 0.0;
    }

    dp::String getPageName(double p) override {
        dp::KitLockGuard guard;
        record("getPageName " + number(p));
        if (!m_core)
            return dp::String();
        return dp::String(m_core->pageName(p));
    }

    // Accepts only plain digits, as FakeCore::bookmark writes them; an empty string, a sign or a
    // letter gives null.
    dp::ref<dpdoc::Location> getLocationFromBookmark(const dp::String& bookmark) override {
        dp::KitLockGuard guard;
        record("getLocationFromBookmark " + bookmark.str());
        const std::string text = bookmark.str();
        // 18 digits always fit in 64 bits, so stoull below can't throw for a number out of range.
        if (!m_core || text.empty() || text.size() > 18 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
            return nullptr;
        }
        qzkit::Canonical position;
        if (!m_core->fromOffset(std::stoull(text), &position))
            return nullptr;
        return qzkit::makeLocation(m_core, position);
    }

    dp::ref<dpdoc::Location> getLocationFromPagePosition(double p) override {
        dp::KitLockGuard guard;
        record("getLocationFromPagePosition " + number(p));
        // With sp1 zero, fromPage works from the fraction alone.
        return locationAt(dpdoc::PagePosition{p, 0, 0});
    }

    dp::ref<dpdoc::Location> getLocationFromPagePositionEx(
        const dpdoc::PagePosition& position) override {
        dp::KitLockGuard guard;
        record("getLocationFromPagePositionEx " + number(position.p) + " " +
               std::to_string(position.sp1) + " " + std::to_string(position.sp2));
        return locationAt(position);
    }

    bool findText(const dp::ref<dpdoc::Location>& start, const dp::ref<dpdoc::Location>& end,
                  unsigned int flags, const dp::String& text, dpdoc::Range* result) override {
        dp::KitLockGuard guard;
        record("findText " + std::to_string(flags) + " " + text.str());
        if (!m_core)
            return false;
        // The search gets a callback that asks the client whether to go on, so client code can run
        // while the kit lock is held.
        return qzkit::TextQueries::findText(m_core, start, end, flags, text, result, [this] {
            return m_client->canContinueProcessing(dpdoc::PK_SEARCH);
        });
    }

    dp::String getText(const dp::ref<dpdoc::Location>& start,
                       const dp::ref<dpdoc::Location>& end) override {
        dp::KitLockGuard guard;
        record("getText");
        if (!m_core)
            return dp::String();
        return qzkit::TextQueries::getText(m_core, start, end);
    }

    dpdoc::ContentIterator* getContentIterator(int variety,
                                               const dp::ref<dpdoc::Location>& start) override {
        dp::KitLockGuard guard;
        record("getContentIterator " + std::to_string(variety));
        if (!m_core || variety != dpdoc::CV_TEXT)
            return nullptr;
        return qzkit::TextQueries::iterator(m_core, start);
    }

    dp::ref<dpdoc::Location> getBeginning() override {
        dp::KitLockGuard guard;
        record("getBeginning");
        if (!m_core || m_core->chapterCount() == 0)
            return nullptr;
        return qzkit::makeLocation(m_core, m_core->beginning());
    }

    dp::ref<dpdoc::Location> getEnd() override {
        dp::KitLockGuard guard;
        record("getEnd");
        if (!m_core || m_core->chapterCount() == 0)
            return nullptr;
        return qzkit::makeLocation(m_core, m_core->end());
    }

    dpdoc::Renderer* createRenderer(dpdoc::RendererClient* client) override {
        dp::KitLockGuard guard;
        record("createRenderer");
        if (!m_core)
            return nullptr;
        return qzkit::handOut(new FakeRenderer(m_core, m_book, client));
    }

  private:
    // Common end of both page position lookups; null before a load or when p lies outside the
    // book.
    dp::ref<dpdoc::Location> locationAt(const dpdoc::PagePosition& position) {
        qzkit::Canonical found;
        if (!m_core || !m_core->fromPage(position, &found))
            return nullptr;
        return qzkit::makeLocation(m_core, found);
    }

    // Turns the flat list of entries into a tree by their level. Nodes are marked resolved from
    // the start because their positions are computed here.
    void buildToc() {
        m_toc = std::make_shared<qzkit::TocNode>();
        m_toc->resolved = true;
        qzkit::TocTreeBuilder tree(m_toc.get());
        for (const TocEntry& entry : m_book.toc) {
            auto node = std::make_shared<qzkit::TocNode>();
            node->title = dp::String(entry.title);
            node->resolved = true;
            // A negative offset marks an entry without a target: it keeps its title but isn't
            // found. Testing the sign first also stops the cast from turning -1 into a huge offset
            // that would land at the end of the book.
            node->found = entry.offset >= 0 &&
                          m_core->fromOffset(static_cast<uint64_t>(entry.offset), &node->position);
            tree.add(entry.level, std::move(node));
        }
    }

    dpdoc::DocumentClient* m_client;
    Book m_book;
    std::shared_ptr<FakeCore> m_core;
    std::shared_ptr<qzkit::TocNode> m_toc;
    std::vector<std::string> m_errors;
    // Set by setDocumentPassword and cleared before each prompt, so setURL can tell a fresh answer
    // from an old one, even if the password is the same or empty.
    bool m_offered = false;
    std::string m_password;
};

dpdoc::Document* makeDocument(dpdoc::DocumentClient* client, const char* mime) {
    record(std::string("createDocument ") + mime);
    return qzkit::handOut(new FakeDocument(client));
}

}  // namespace

// Both types lead to the same FakeDocument; the type shows up only in the log, and the content
// comes from the book found by URL.
void FakeKit::install() {
    qzkit::registerDocumentFactory(
        "application/epub+zip",
        [](dpdoc::DocumentClient* client) { return makeDocument(client, "application/epub+zip"); },
        kPriority);
    qzkit::registerDocumentFactory(
        "application/pdf",
        [](dpdoc::DocumentClient* client) { return makeDocument(client, "application/pdf"); },
        kPriority);
}

void FakeKit::uninstall() {
    qzkit::unregisterDocumentFactory("application/epub+zip", kPriority);
    qzkit::unregisterDocumentFactory("application/pdf", kPriority);
}

// Replaces a book already stored under the same URL. Documents that have loaded it keep their own
// copy and don't change.
void FakeKit::addBook(const std::string& url, const Book& book) {
    dp::KitLockGuard guard;
    state().books[url] = book;
}

// Clears the books, the log and the answers together. Documents already open go on working from
// their copies, and their later calls are logged afresh.
void FakeKit::reset() {
    dp::KitLockGuard guard;
    state() = State();
}

// Returns a copy made under the lock, so the caller can walk through it while further calls are
// being logged.
std::vector<std::string> FakeKit::callLog() {
    dp::KitLockGuard guard;
    return state().log;
}

std::map<std::string, std::string> FakeKit::answers() {
    dp::KitLockGuard guard;
    return state().answers;
}

}  // namespace dpfake
