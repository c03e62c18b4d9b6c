/*
 * Shows one screen of a book at a time through MuPDF: it lays an EPUB out, turns screens, paints,
 * and translates between points and text positions. Setters only store values and may mark the
 * layout dirty; the calls that move, paint or answer take the kit lock and run ensureLayout()
 * first, which lays out again if needed and finds the screen holding m_anchor. Positions count
 * text characters from the chapter's start, so m_starts, filled page by page from the characters
 * of each run, links them to pages. Loaded screens sit in m_runs, most recently used first, and
 * are freed when pushed out. A new layout makes the runs and counts void together.
 */
#include "MuRenderer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qzkit {
namespace {

// Screens whose display lists and characters stay in memory: a chapter's, as counting one for
// the book runs them all before they are painted.
constexpr size_t kKeptRuns = 32;
// The renderer's reflowed pages have no margins but the reader's.
const char kRendererStyle[] = "@page { margin: 0 }";

// An upright box with x0 <= x1 and y0 <= y1, as boxOf() builds it.
struct Box {
    double x0, y0, x1, y1;
};

// The quad is four x, y pairs in no assumed order, so the extremes of the four are taken; a
// slanted character gets the upright box around it. Corners (10,5), (20,5), (10,17), (20,17) give
// 10, 5, 20, 17.
Box boxOf(const qzmu_screen_char& ch) {
    Box box{ch.quad[0], ch.quad[1], ch.quad[0], ch.quad[1]};
    for (int i = 1; i < 4; ++i) {
        box.x0 = std::min(box.x0, static_cast<double>(ch.quad[2 * i]));
        box.x1 = std::max(box.x1, static_cast<double>(ch.quad[2 * i]));
        box.y0 = std::min(box.y0, static_cast<double>(ch.quad[2 * i + 1]));
        box.y1 = std::max(box.y1, static_cast<double>(ch.quad[2 * i + 1]));
    }
    return box;
}

// How far a value lies outside a range, 0 inside it or on its edges: against 5 to 9, the value 3
// gives 2 and 12 gives 3.
double distance(double value, double lo, double hi) {
    return value < lo ? lo - value : value > hi ? value - hi : 0.0;
}

// The one test of what counts towards a position's n. Page starts, Run::before and the carets must
// agree on it, or positions would drift from the characters shown.
bool isUnit(uint32_t code) {
    return isTextCharacter(code);
}

}  // namespace

// Returns null with *error set when the EPUB cannot be opened or its chapters differ from the
// book's. For a book of another kind no instance is opened and own stays null.
MuRenderer* MuRenderer::create(const std::shared_ptr<MuBook>& book, dpdoc::RendererClient* client,
                               std::string* error) {
    qzmu_doc* own = nullptr;
    if (book->kind() == MuBook::Kind::Epub) {
        const std::shared_ptr<const RebuiltArchive>& archive = book->archive();
        if (!archive ||
            qzmu_open_pieces("application/epub+zip", archive->pieces().data(),
                             archive->pieces().size(), archive->descriptor(), &own) != 0) {
            *error = std::string("F_BAD_DOCUMENT ") + qzmu_error();
            return nullptr;
        }
        // Set before the chapters are counted and before anything is laid out, so the page margins
        // are already gone when the first layout is made.
        qzmu_set_user_style(own, kRendererStyle);
        int chapters = 0;
        // Positions carry the book's chapter numbers and are used here as indexes into this
        // instance, so a different count would send them to the wrong text.
        if (qzmu_count_chapters(own, &chapters) != 0 ||
            static_cast<uint32_t>(chapters) != book->chapterCount()) {
            *error = "F_BAD_DOCUMENT the renderer's instance has other chapters";
            // No renderer has taken the instance over yet, so it is closed here.
            qzmu_close(own);
            return nullptr;
        }
    }
    return new MuRenderer(book, own, client);
}

MuRenderer::MuRenderer(std::shared_ptr<MuBook> book, qzmu_doc* own, dpdoc::RendererClient* client)
    : m_book(std::move(book)), m_archive(m_book->archive()), m_own(own), m_client(client) {
    // Only a renderer with its own instance can offer chapter lengths to the book; the destructor
    // undoes this under the same condition.
    if (m_own)
        m_book->addCounter(this);
}

// The order matters: the book must stop calling countChapter() before the state it reads goes
// away, and the screens are freed before the instance they were loaded from is closed.
MuRenderer::~MuRenderer() {
    dp::KitLockGuard guard;
    if (m_own)
        m_book->removeCounter(this);
    forgetScreens();
    qzmu_chars_free(&m_scratch);
    qzmu_close(m_own);
}

// Returns to the state of nothing known. It must follow every new layout, since pages, character
// counts and display lists describe the old one. It is also what first sizes the two tables to the
// chapter count.
void MuRenderer::forgetScreens() {
    for (Run& run : m_runs) qzmu_screen_free(run.screen);
    m_runs.clear();
    // -1 means not counted yet, as distinct from 0, a chapter without screens.
    m_pages.assign(m_book->chapterCount(), -1);
    // Page 0 begins after 0 units, so each list has an entry from the start and startOf() can
    // extend it from back().
    m_starts.assign(m_book->chapterCount(), std::vector<uint32_t>{0});
}

// ---- settings: they only mark the layout ----

void MuRenderer::setPageDecoration(const dpdoc::PageDecoration& decoration) {
    // Colours do not affect where text falls, so m_dirty is left alone; the new decoration is used
    // by the next paint().
    dp::KitLockGuard guard;
    m_settings.setDecoration(decoration);
}

void MuRenderer::setNavigationMatrix(const dpdoc::Matrix& matrix) {
    dp::KitLockGuard guard;
    // Joined with |= so that a setter that changes nothing does not wipe out the mark of an
    // earlier one.
    m_dirty |= m_settings.setNavigation(matrix);
}

void MuRenderer::setEnvironmentMatrix(const dpdoc::Matrix& matrix) {
    dp::KitLockGuard guard;
    m_dirty |= m_settings.setEnvironment(matrix);
}

void MuRenderer::setDefaultFontSize(double size) {
    dp::KitLockGuard guard;
    m_dirty |= m_settings.setFontSize(size);
}

void MuRenderer::setMargins(double top, double right, double bottom, double left) {
    dp::KitLockGuard guard;
    m_dirty |= m_settings.setMargins(top, right, bottom, left);
}

void MuRenderer::setViewport(double width, double height, bool /*scroll*/) {
    // Paged only: no caller scrolls.
    dp::KitLockGuard guard;
    m_dirty |= m_settings.setViewport(width, height);
}

void MuRenderer::showPageNumbers(bool /*show*/) {}

// ---- layout and screens ----

void MuRenderer::ensureLayout() {
    if (!m_dirty)
        return;
    // Cleared before the work, so that a client calling back from changed() below does not start
    // the layout again.
    m_dirty = false;
    if (reflowable()) {
        const double width = m_settings.layoutWidth();
        const double height = m_settings.layoutHeight();
        const double em = m_settings.fontSize();
        // Only width, height and font size decide the line breaks. A change that leaves them
        // alone, such as another navigation matrix, keeps the counts and runs and just leads to a
        // repaint.
        if (!m_laidOut || width != m_laidWidth || height != m_laidHeight || em != m_laidEm) {
            qzmu_layout(m_own, static_cast<float>(width), static_cast<float>(height),
                        static_cast<float>(em));
            m_laidWidth = width;
            m_laidHeight = height;
            m_laidEm = em;
            forgetScreens();
        }
    } else if (!m_laidOut) {
        forgetScreens();
    }
    // The page number means nothing after a new layout; the anchor is a place in the text, so the
    // reader stays at the same words.
    m_screen = screenOf(m_anchor);
    // At the first layout nothing was on show, so the client is not told of a change. m_laidOut is
    // set only after screenOf(), which keeps countChapter() refusing until then.
    const bool first = !m_laidOut;
    m_laidOut = true;
    // What was shown before moved or changed its size.
    if (!first)
        changed();
}

// Counted at first need and remembered until forgetScreens(). A fixed page is a chapter of one
// screen; a chapter MuPDF fails to count gets 0, is not tried again under this layout, and is
// skipped when turning screens.
int MuRenderer::pagesOf(uint32_t c) {
    if (c >= m_pages.size())
        return 0;
    if (m_pages[c] < 0) {
        int count = 1;
        if (reflowable() && qzmu_count_chapter_pages(m_own, static_cast<int>(c), &count) != 0)
            count = 0;
        m_pages[c] = std::max(count, 0);
    }
    return m_pages[c];
}

// Units of the chapter before the given page. The list is a running sum: pages of 300 and 280
// units give 0, 300, 580, the last entry being the chapter's length. Asking for a late page
// therefore loads the text of the uncounted pages before it. Without reflowing it is 0.
uint32_t MuRenderer::startOf(uint32_t c, int page) {
    if (!reflowable() || page <= 0 || c >= m_starts.size())
        return 0;
    // The entry one past the last page is allowed, as countChapter() asks for it; anything beyond
    // is held to it.
    page = std::min(page, pagesOf(c));
    while (m_starts[c].size() <= static_cast<size_t>(page)) {
        // With k entries, pages 0 to k - 2 are counted, so k - 1 is the page to read next.
        const int counted = static_cast<int>(m_starts[c].size()) - 1;
        // The page's run, kept for painting: a page MuPDF cannot read holds no characters.
        uint32_t count = 0;
        if (Run* r = run(ScreenId{c, counted}, true)) {
            for (size_t i = 0; i < r->screen->char_count; ++i)
                count += isUnit(r->screen->chars[i].code);
        }
        // run() may have counted this page already, for the characters' positions.
        if (m_starts[c].size() == static_cast<size_t>(counted) + 1)
            m_starts[c].push_back(m_starts[c].back() + count);
    }
    return m_starts[c][static_cast<size_t>(page)];
}

// Moves on by one screen, across chapters without screens. At the book's end it returns false and
// leaves the screen as it was, which isAtEnd() and endOf() build on.
bool MuRenderer::nextOf(ScreenId* screen) {
    if (screen->page + 1 < pagesOf(screen->c)) {
        ++screen->page;
        return true;
    }
    for (uint32_t c = screen->c + 1; c < m_book->chapterCount(); ++c) {
        if (pagesOf(c) > 0) {
            *screen = ScreenId{c, 0};
            return true;
        }
    }
    return false;
}

// The mirror of nextOf(): the page before, else the last page of the nearest earlier chapter that
// has any. A page number beyond the chapter's count is not stepped down but leads to the earlier
// chapter.
bool MuRenderer::previousOf(ScreenId* screen) {
    if (screen->page > 0 && screen->page <= pagesOf(screen->c)) {
        --screen->page;
        return true;
    }
    // The test comes before the decrement, so the unsigned counter visits c - 1 down to 0 and
    // stops without wrapping round.
    for (uint32_t c = screen->c; c-- > 0;) {
        if (pagesOf(c) > 0) {
            *screen = ScreenId{c, pagesOf(c) - 1};
            return true;
        }
    }
    return false;
}

// Needs only the counts. Bringing the position to its normal form is left to the callers, so that
// it can be put off where the count alone settles the matter.
Canonical MuRenderer::beginningRaw(const ScreenId& screen) {
    Canonical start;
    start.c = screen.c;
    start.n = startOf(screen.c, screen.page);
    start.w = 1;  // after the whitespace before the screen's first unit
    return start;
}

Canonical MuRenderer::beginningOf(const ScreenId& screen) {
    return m_book->normalise(beginningRaw(screen));
}

// Gives the book a chapter's length in units, summed from this renderer's pages. False means no
// answer from here, and *length is then untouched.
bool MuRenderer::countChapter(uint32_t c, uint32_t* length) {
    // Only the layout at hand, as its own moves made it: one laid out anew here would move the
    // screen shown under its client (and a first layout made from inside the book's own work
    // came out a character apart).
    if (!reflowable() || m_counting || m_dirty || !m_laidOut || c >= m_book->chapterCount())
        return false;
    // A request arriving while one is being counted is turned away, so the count cannot start
    // inside itself.
    m_counting = true;
    *length = startOf(c, pagesOf(c));
    m_counting = false;
    return true;
}

// A screen ends where the next one begins, so there is no gap between them; the last screen ends
// at the book's end.
Canonical MuRenderer::endOf(const ScreenId& screen) {
    ScreenId next = screen;
    return nextOf(&next) ? beginningOf(next) : m_book->end();
}

MuRenderer::ScreenId MuRenderer::screenOf(const Canonical& position) {
    ScreenId screen;
    // A chapter past the end is held to the last one, and an empty book gives chapter 0 instead of
    // wrapping below zero.
    screen.c = std::min(position.c, m_book->chapterCount() ? m_book->chapterCount() - 1 : 0);
    if (pagesOf(screen.c) == 0) {
        // A chapter without screens: the next one that has some, else the one before.
        ScreenId found = screen;
        if (nextOf(&found) || previousOf(&found))
            return found;
        return screen;
    }
    // The last screen beginning at or before the position: an image-only screen shares its
    // successor's beginning and is passed over.
    const int pages = pagesOf(screen.c);
    // Takes the last page whose start is not beyond the position. With three pages starting at 0,
    // 300 and 300, n = 300 leads to page 2. If that start, once normalised, still lies after the
    // position, the loop below steps back over page 1, whose count is the same, to page 0, where 0
    // < 300 ends it.
    while (screen.page + 1 < pages && startOf(screen.c, screen.page + 1) <= position.n)
        ++screen.page;
    // The count decides, and the text only when the count is the position's.
    while (screen.page > 0) {
        const Canonical start = beginningRaw(screen);
        if (start.n < position.n ||
            (start.n == position.n && compareCanonical(m_book->normalise(start), position) <= 0)) {
            break;
        }
        --screen.page;
    }
    return screen;
}

// Fetches a screen, loading it at need and moving it to the front of the kept runs; null when it
// cannot be loaded. With withText, the characters and Run::before are filled too. The pointer
// holds only until later calls push the screen out, so use it before asking for many others.
MuRenderer::Run* MuRenderer::run(const ScreenId& screen, bool withText) {
    auto found =
        std::find_if(m_runs.begin(), m_runs.end(), [&](const Run& r) { return r.id == screen; });
    if (found == m_runs.end()) {
        Run fresh;
        fresh.id = screen;
        if (pagesOf(screen.c) == 0 ||
            qzmu_screen_load(document(), muChapter(screen), muPage(screen), &fresh.screen) != 0) {
            return nullptr;
        }
        m_runs.push_front(std::move(fresh));
        // Cut from the back, where the least recently used runs are. The one just added is at the
        // front and stays.
        while (m_runs.size() > kKeptRuns) {
            qzmu_screen_free(m_runs.back().screen);
            m_runs.pop_back();
        }
        found = m_runs.begin();
    } else if (found != m_runs.begin()) {
        // Splicing moves the node itself, so pointers to this run remain good.
        m_runs.splice(m_runs.begin(), m_runs, found);
        found = m_runs.begin();
    }
    Run* r = &*found;
    if (withText && !r->screen->chars) {
        if (qzmu_screen_text(r->screen) != 0)
            return nullptr;
        // The screens before it are counted first; that may run them, and push this one out of
        // the kept runs: find it again.
        uint32_t n = startOf(screen.c, screen.page);
        // A run that was pushed out comes back freshly loaded, without characters; the text is
        // then read once more, this time with the starts already counted, so nothing more is
        // loaded in between.
        r = run(screen, false);
        if (!r || !r->screen->chars)
            return r ? run(screen, true) : nullptr;
        // Positions past the chapter's text are held within it by the callers' normalising.
        r->before.resize(r->screen->char_count);
        // before[i] is the number of units in the chapter ahead of character i. On a page starting
        // at 300, "a b" gets 300, 301, 301: the space adds nothing.
        for (size_t i = 0; i < r->screen->char_count; ++i) {
            r->before[i] = n;
            n += isUnit(r->screen->chars[i].code);
        }
    }
    return r;
}

dpdoc::Matrix MuRenderer::contentToDevice() const {
    return m_settings.contentToDevice(reflowable());
}

// Leads a device point back to the page's own coordinates, in which characters and links are
// given. False when the matrix has no inverse; the outputs are then not set.
bool MuRenderer::toContent(double x, double y, double* cx, double* cy) const {
    dpdoc::Matrix inverse;
    if (!invert(contentToDevice(), &inverse))
        return false;
    *cx = x;
    *cy = y;
    apply(inverse, cx, cy);
    return true;
}

// Tells the client that the screen moved: first the device area to repaint, then the navigation.
// Does nothing without a client.
void MuRenderer::changed() {
    if (!m_client)
        return;
    dpdoc::Rectangle screen;
    dpdoc::Matrix ctm = contentToDevice();
    if (reflowable()) {
        // The whole view: the viewport in view space.
        screen.x1 = m_settings.viewportWidth();
        screen.y1 = m_settings.viewportHeight();
        // The viewport is not page content, so its rectangle goes through the view matrices alone
        // and not through contentToDevice().
        ctm = concat(m_settings.navigation(), m_settings.environment());
    } else if (Run* r = run(m_screen, false)) {
        screen = dpdoc::Rectangle{r->screen->bounds.x0, r->screen->bounds.y0, r->screen->bounds.x1,
                                  r->screen->bounds.y1};
    }
    int x0, y0, x1, y1;
    deviceBounds(ctm, screen, &x0, &y0, &x1, &y1);
    m_client->requestRepaint(x0, y0, x1, y1);
    m_client->reportInternalNavigation();
}

// ---- moving ----

bool MuRenderer::navigateToLocation(const dp::ref<dpdoc::Location>& location) {
    dp::KitLockGuard guard;
    ensureLayout();
    Canonical position;
    if (!location || !positionOf(location, m_book.get(), &position) ||
        m_book->chapterCount() == 0) {
        return false;
    }
    // The place asked for is kept, not the screen's beginning, so a later layout with other sizes
    // finds the screen with this very place.
    m_anchor = m_book->normalise(position);
    const ScreenId screen = screenOf(m_anchor);
    // When the place is already on show only the anchor moves and no repaint is asked for; the
    // call still succeeds.
    if (screen != m_screen) {
        m_screen = screen;
        changed();
    }
    return true;
}

bool MuRenderer::nextScreen() {
    dp::KitLockGuard guard;
    ensureLayout();
    ScreenId screen = m_screen;
    if (!nextOf(&screen))
        return false;
    m_screen = screen;
    // After a turn the anchor is the new screen's beginning, which a later layout will keep in
    // view.
    m_anchor = beginningOf(screen);
    changed();
    return true;
}

bool MuRenderer::previousScreen() {
    dp::KitLockGuard guard;
    ensureLayout();
    ScreenId screen = m_screen;
    if (!previousOf(&screen))
        return false;
    m_screen = screen;
    m_anchor = beginningOf(screen);
    changed();
    return true;
}

bool MuRenderer::isAtBeginning() {
    dp::KitLockGuard guard;
    ensureLayout();
    ScreenId screen = m_screen;
    // previousOf() is tried on a copy, so asking does not turn the screen.
    return !previousOf(&screen);
}

bool MuRenderer::isAtEnd() {
    dp::KitLockGuard guard;
    ensureLayout();
    ScreenId screen = m_screen;
    return !nextOf(&screen);
}

dp::ref<dpdoc::Location> MuRenderer::getScreenBeginning() {
    dp::KitLockGuard guard;
    ensureLayout();
    // Settled when first asked for more than a comparison with another screen's start.
    return makeLocation(m_book, beginningRaw(m_screen), false);
}

dp::ref<dpdoc::Location> MuRenderer::getScreenEnd() {
    dp::KitLockGuard guard;
    ensureLayout();
    return makeLocation(m_book, endOf(m_screen));
}

// The anchor itself, which after navigateToLocation() may lie in the middle of the screen.
dp::ref<dpdoc::Location> MuRenderer::getCurrentLocation() {
    dp::KitLockGuard guard;
    ensureLayout();
    return makeLocation(m_book, m_anchor);
}

// ---- geometry ----

void MuRenderer::getNaturalSize(dpdoc::Rectangle* size) {
    dp::KitLockGuard guard;
    if (!size)
        return;
    ensureLayout();
    *size = dpdoc::Rectangle();
    if (reflowable()) {
        size->x1 = m_settings.viewportWidth();
        size->y1 = m_settings.viewportHeight();
    } else if (Run* r = run(m_screen, false)) {
        // The size alone: bounds from 10 to 210 give a width of 200, with x0 left at 0.
        size->x1 = r->screen->bounds.x1 - r->screen->bounds.x0;
        size->y1 = r->screen->bounds.y1 - r->screen->bounds.y0;
    }
}

// The background goes first and the display list over it. Reflowed text has the page colour over
// the whole area; a fixed page lies on the desk colour, and one that cannot be loaded shows the
// desk alone.
void MuRenderer::paint(int x0, int y0, int x1, int y1, dpdoc::Surface* surface) {
    dp::KitLockGuard guard;
    ensureLayout();
    CheckedOut out(surface, x0, y0, x1, y1);
    if (!out.ok())
        return;
    const dpdoc::Matrix ctm = contentToDevice();
    const dpdoc::PageDecoration& decoration = m_settings.decoration();
    Run* r = run(m_screen, false);
    if (reflowable() || !r) {
        out.fill(x0, y0, x1, y1, reflowable() ? decoration.pageColor : decoration.deskColor);
    } else {
        out.fill(x0, y0, x1, y1, decoration.deskColor);
        int px0, py0, px1, py1;
        deviceBounds(ctm,
                     dpdoc::Rectangle{r->screen->bounds.x0, r->screen->bounds.y0,
                                      r->screen->bounds.x1, r->screen->bounds.y1},
                     &px0, &py0, &px1, &py1);
        // The page's box is taken through the same matrix as its content, so paper and text stay
        // together at any zoom.
        out.fill(px0, py0, px1, py1, decoration.pageColor);
    }
    if (r) {
        const float matrix[6] = {static_cast<float>(ctm.a), static_cast<float>(ctm.b),
                                 static_cast<float>(ctm.c), static_cast<float>(ctm.d),
                                 static_cast<float>(ctm.e), static_cast<float>(ctm.f)};
        qzmu_screen_draw(r->screen, matrix, out.pixels(), out.x0(), out.y0(), out.width(),
                         out.height(), out.stride());
    }
    out.finish();
}

// Index of the first character whose box holds the point, edges included. Failing that, -1, or
// with nearest the closest character, which is -1 only on a screen without a usable one.
int MuRenderer::characterAt(Run& r, double cx, double cy, bool nearest) const {
    const qzmu_screen& screen = *r.screen;
    for (size_t i = 0; i < screen.char_count; ++i) {
        const Box box = boxOf(screen.chars[i]);
        if (cx >= box.x0 && cx <= box.x1 && cy >= box.y0 && cy <= box.y1)
            return static_cast<int>(i);
    }
    if (!nearest || screen.char_count == 0)
        return -1;
    // The nearest line, then its nearest character.
    int line = -1;
    double best = std::numeric_limits<double>::infinity();
    // Each pass takes one stretch of characters with the same line number and measures the point's
    // height against it. With lines at 10 to 20 and 24 to 34, a point at 23 is 3 from the first
    // and 1 from the second, so the second wins; on a tie the earlier line stays.
    for (size_t i = 0; i < screen.char_count;) {
        const int current = screen.chars[i].line;
        double top = std::numeric_limits<double>::infinity();
        double bottom = -top;
        size_t j = i;
        for (; j < screen.char_count && screen.chars[j].line == current; ++j) {
            const Box box = boxOf(screen.chars[j]);
            top = std::min(top, box.y0);
            bottom = std::max(bottom, box.y1);
        }
        const double d = distance(cy, top, bottom);
        if (d < best) {
            best = d;
            line = current;
        }
        i = j;
    }
    int found = -1;
    best = std::numeric_limits<double>::infinity();
    // The line is settled, so only the sideways distance counts now. A click beyond a line's end
    // gets its last character, not a closer one on a neighbouring line.
    for (size_t i = 0; i < screen.char_count; ++i) {
        if (screen.chars[i].line != line)
            continue;
        const Box box = boxOf(screen.chars[i]);
        const double d = distance(cx, box.x0, box.x1);
        if (d < best) {
            best = d;
            found = static_cast<int>(i);
        }
    }
    return found;
}

// The run must have its text loaded, as before[] is filled only then.
Canonical MuRenderer::caretBefore(const Run& r, size_t index) {
    Canonical caret;
    caret.c = r.id.c;
    caret.n = r.before[index];
    // Before a unit: after the whitespace ahead of it. Before whitespace: after the last unit.
    caret.w = isUnit(r.screen->chars[index].code) ? 1 : 0;
    return m_book->normalise(caret);
}

// Matches caretBefore() across a gap: in "ab c" at a chapter's start, after the space is n = 2, w
// = 1, the same as before the c, while after the b is n = 2, w = 0, the same as before the space.
Canonical MuRenderer::caretAfter(const Run& r, size_t index) {
    Canonical caret;
    caret.c = r.id.c;
    const bool unit = isUnit(r.screen->chars[index].code);
    caret.n = r.before[index] + (unit ? 1 : 0);
    caret.w = unit ? 0 : 1;
    return m_book->normalise(caret);
}

// Null when the point meets no character. Bit 4 of flags asks for the nearest one instead, so a
// point in a margin still gives a location.
dp::ref<dpdoc::Location> MuRenderer::hitTest(double x, double y, unsigned int flags) {
    dp::KitLockGuard guard;
    ensureLayout();
    double cx, cy;
    Run* r = run(m_screen, true);
    if (!r || !toContent(x, y, &cx, &cy))
        return nullptr;
    const int index = characterAt(*r, cx, cy, (flags & 4) != 0);
    if (index < 0)
        return nullptr;
    const Box box = boxOf(r->screen->chars[index]);
    // The caret goes to the closer side: in a box from 10 to 20, a point at 16 lands after the
    // character and one at 14 before it.
    const bool after = cx > (box.x0 + box.x1) / 2;
    return makeLocation(m_book, after ? caretAfter(*r, static_cast<size_t>(index))
                                      : caretBefore(*r, static_cast<size_t>(index)));
}

// The first link whose rectangle holds the point, else null. The result points into the run's
// screen and lasts no longer than it.
const qzmu_screen_link* MuRenderer::linkAt(Run& r, double cx, double cy) const {
    for (size_t i = 0; i < r.screen->link_count; ++i) {
        const qzmu_rect& rect = r.screen->links[i].rect;
        if (cx >= rect.x0 && cx <= rect.x1 && cy >= rect.y0 && cy <= rect.y1)
            return &r.screen->links[i];
    }
    return nullptr;
}

bool MuRenderer::handleEvent(dpdoc::MouseEvent* event) {
    dp::KitLockGuard guard;
    if (!event || event->getEventKind() != 2)
        return false;
    ensureLayout();
    const int type = event->getType();
    double cx, cy;
    // Only type 0 tests for characters, so other events do not make the screen's text load.
    Run* r = run(m_screen, type == 0);
    if (!r || !toContent(event->getX(), event->getY(), &cx, &cy))
        return false;
    const qzmu_screen_link* link = linkAt(*r, cx, cy);
    if (type == 0) {
        dpdoc::MouseLocationInfo info;
        // A link takes precedence over the text beneath it. The match must be exact here, so blank
        // space beside a line gets 0.
        info.cursor = link ? 4 : characterAt(*r, cx, cy, false) >= 0 ? 20 : 0;
        if (m_client)
            m_client->reportMouseLocationInfo(info);
        return true;
    }
    if (type == 3 && link) {
        // The reader decides what the link is and moves itself; the kit never does.
        const dp::String uri(link->uri);
        if (m_client)
            m_client->navigateToURL(uri, dp::String(""));
        return true;
    }
    return false;
}

// Covers only what is on the current screen; a range reaching beyond it is cut to the characters
// found here. An object is returned in any case, without boxes when a location is missing or
// cannot be resolved.
dpdoc::RangeInfo* MuRenderer::getRangeInfo(const dp::ref<dpdoc::Location>& start,
                                           const dp::ref<dpdoc::Location>& end) {
    dp::KitLockGuard guard;
    ensureLayout();
    Canonical a, b;
    std::vector<dpdoc::Rectangle> boxes;
    Run* r = run(m_screen, true);
    if (r && start && end && positionOf(start, m_book.get(), &a) &&
        positionOf(end, m_book.get(), &b)) {
        a = m_book->normalise(a);
        b = m_book->normalise(b);
        int line = -1;
        // An empty or reversed range selects nothing. A character counts only if both its sides
        // lie within the range; whitespace is passed over, yet a space between two selected words
        // is still covered, since the line's box spans both.
        for (size_t i = 0; i < r->screen->char_count && compareCanonical(a, b) < 0; ++i) {
            if (!isUnit(r->screen->chars[i].code) || compareCanonical(caretBefore(*r, i), a) < 0 ||
                compareCanonical(caretAfter(*r, i), b) > 0) {
                continue;
            }
            // One box a line: the union of its characters' quads.
            const Box box = boxOf(r->screen->chars[i]);
            // The first selected character of a line opens a new box and later ones widen it, so
            // boxes.back() belongs to the current line.
            if (r->screen->chars[i].line != line) {
                line = r->screen->chars[i].line;
                boxes.push_back(dpdoc::Rectangle{box.x0, box.y0, box.x1, box.y1});
                continue;
            }
            dpdoc::Rectangle& last = boxes.back();
            last.x0 = std::min(last.x0, box.x0);
            last.y0 = std::min(last.y0, box.y0);
            last.x1 = std::max(last.x1, box.x1);
            last.y1 = std::max(last.y1, box.y1);
        }
    }
    // The boxes are in page coordinates and go along with the matrix in force now, so the result
    // describes the view at the time of the call.
    return handOut(new RangeBoxes(std::move(boxes), contentToDevice()));
}

}  // namespace qzkit
