/*
 * Turns positions in an open book into the reference-counted objects that callers hold, and
 * answers text queries between them. Locations, iterators and TOC items share one BookCore, which
 * supplies chapter texts, bookmarks and page positions. A query unwraps its locations with
 * positionOf(), fits them to its book with normalise(), runs on carets, and wraps what it finds
 * with makeLocation(). The overridden methods take the kit lock themselves;
 * CaretLocation::position(), positionOf() and the TextQueries functions do not, so their caller
 * must hold it.
 */
#include "KitObjects.h"

#include <algorithm>

namespace qzkit {

// m_stack holds the root and the path to the last entry added, so cutting it to `level` items
// leaves the new entry's parent on top. Levels 1, 2, 2, 1 give two top-level entries, the first
// with two children. A level below 1 counts as 1, and one that skips ahead, as 3 right after 1, is
// cut to the stack's size and goes under the last entry.
void TocTreeBuilder::add(int level, std::shared_ptr<TocNode> node) {
    size_t depth = static_cast<size_t>(std::max(level, 1));
    if (depth > m_stack.size())
        depth = m_stack.size();
    m_stack.resize(depth);
    // Taken before the move below empties `node`; the tree then owns the entry and the stack
    // merely points at it.
    TocNode* raw = node.get();
    m_stack.back()->children.push_back(std::move(node));
    m_stack.push_back(raw);
}

Canonical BookCore::normalise(const Canonical& position) {
    Canonical clamped = position;
    // Checked first, as chapterCount() - 1 below needs at least one chapter.
    if (chapterCount() == 0)
        return Canonical();
    if (clamped.c >= chapterCount())
        clamped.c = chapterCount() - 1;
    // A chapter's start is the same in every text: no need to read it.
    if (clamped.n == 0) {
        clamped.w = 0;
        return clamped;
    }
    // Right after a non-whitespace character: only the count is held within the chapter.
    if (clamped.w == 0) {
        clamped.n = std::min(clamped.n, chapterLength(clamped.c));
        return clamped;
    }
    // Any other w depends on the characters around the caret, so this is the one path that reads
    // the chapter's text.
    std::shared_ptr<const ChapterText> text = chapter(clamped.c);
    return canonicalAt(clamped.c, *text, caretIndex(*text, clamped.n, clamped.w));
}

Canonical BookCore::beginning() {
    return Canonical();
}

// Reads the last chapter's text for its length; an empty book has its end where its beginning is.
Canonical BookCore::end() {
    Canonical last;
    if (chapterCount() == 0)
        return last;
    last.c = chapterCount() - 1;
    last.n = chapter(last.c)->length();
    return last;
}

dp::String CaretLocation::getBookmark() {
    dp::KitLockGuard guard;
    return m_core->bookmark(position());
}

double CaretLocation::getPagePosition() {
    dp::KitLockGuard guard;
    return m_core->pagePosition(position()).p;
}

void CaretLocation::getPagePositionEx(dpdoc::PagePosition* out) {
    if (!out)
        return;
    dp::KitLockGuard guard;
    *out = m_core->pagePosition(position());
}

// Normalises on the first call and stores the result, so later calls cost nothing. The reference
// points into this location and lasts no longer than it does.
const Canonical& CaretLocation::position() {
    if (!m_settled) {
        m_position = m_core->normalise(m_position);
        m_settled = true;
    }
    return m_position;
}

int CaretLocation::compare(const dp::ref<dpdoc::Location>& other) {
    auto* mine = dynamic_cast<CaretLocation*>(other.get());
    // Locations of another kit or book have no order relative to this one.
    if (!mine)
        return 0;
    dp::KitLockGuard guard;
    // Normalising keeps the chapter and count of a caret within its chapter and is a function of
    // the caret: carets of other chapters or counts, and two alike unsettled, compare as they are.
    const Canonical& a = m_position;
    const Canonical& b = mine->m_position;
    // Text is read just for a tie that normalising could change: with c 1 and n 40 on both sides,
    // unsettled w 2 and w 3 go on to position(), while n 40 against n 41 is decided here.
    if (a.c != b.c || a.n != b.n || (m_settled && mine->m_settled) ||
        (!m_settled && !mine->m_settled && a.w == b.w)) {
        return compareCanonical(a, b);
    }
    return compareCanonical(position(), mine->position());
}

dp::ref<dpdoc::Location> makeLocation(const std::shared_ptr<BookCore>& core,
                                      const Canonical& position, bool settled) {
    return dp::ref<dpdoc::Location>(new CaretLocation(core, position, settled));
}

// A null location gives false too, and *out is written on success alone, so callers can preset a
// default. May read the chapter of an unsettled caret.
bool positionOf(const dp::ref<dpdoc::Location>& location, const BookCore* core, Canonical* out) {
    auto* mine = dynamic_cast<CaretLocation*>(location.get());
    if (!mine)
        return false;
    // Another instance of the same book shares positions; another book does not. The engines
    // pass their own core; a caret of a different core is accepted as long as it fits.
    (void)core;
    *out = mine->position();
    return true;
}

dp::ref<dpdoc::Location> CaretIterator::getCurrentPosition() {
    dp::KitLockGuard guard;
    return makeLocation(m_core, toCanonical(*m_core, m_walker.caret()));
}

dp::String CaretIterator::next(unsigned int flags) {
    dp::KitLockGuard guard;
    std::u32string fragment;
    if (!m_walker.next(flags, fragment))
        return dp::String();
    return dp::String(toUtf8(fragment));
}

bool CaretIterator::nextInto(unsigned int flags, std::string& utf8, dpdoc::PagePosition* after) {
    dp::KitLockGuard guard;
    // At the end of the text the caller gets false and an empty string, with *after untouched.
    utf8.clear();
    if (!m_walker.next(flags, m_fragment))
        return false;
    for (char32_t c : m_fragment) {
        // A code point below 0x80 is its own single UTF-8 byte; others, such as U+00E9 with its
        // two bytes, need the encoder.
        if (c < 0x80)
            utf8.push_back(static_cast<char>(c));
        else
            appendUtf8(utf8, c);
    }
    // The caret's chapter is the walker's own: no lookup, and its count goes on from the last.
    if (after)
        *after = m_core->pagePosition(m_walker.canonical());
    return true;
}

dp::String CaretIterator::previous(unsigned int flags) {
    dp::KitLockGuard guard;
    std::u32string fragment;
    if (!m_walker.previous(flags, fragment))
        return dp::String();
    return dp::String(toUtf8(fragment));
}

dp::String TocItem::getTitle() {
    dp::KitLockGuard guard;
    return m_node->title;
}

dp::ref<dpdoc::Location> TocItem::getLocation() {
    dp::KitLockGuard guard;
    // The node is shared by every TocItem made for it, so a target found through one item serves
    // the others.
    if (!m_node->resolved)
        m_core->resolveToc(*m_node);
    if (!m_node->found)
        return nullptr;
    // Goes out as settled, so position() will return it unchanged: resolveToc() has to store a
    // normalised position.
    return makeLocation(m_core, m_node->position);
}

double TocItem::getTargetPage() {
    dp::KitLockGuard guard;
    return m_core->tocTargetPage(*m_node);
}

int TocItem::getChildCount() {
    dp::KitLockGuard guard;
    return static_cast<int>(m_node->children.size());
}

dpdoc::TOCItem* TocItem::getChild(int index) {
    dp::KitLockGuard guard;
    if (index < 0 || static_cast<size_t>(index) >= m_node->children.size())
        return nullptr;
    // Each call makes a new item over the same node, and the caller has to release it.
    return handOut(new TocItem(m_core, m_node->children[static_cast<size_t>(index)]));
}

dp::String TextQueries::getText(const std::shared_ptr<BookCore>& core,
                                const dp::ref<dpdoc::Location>& start,
                                const dp::ref<dpdoc::Location>& end) {
    Canonical a;
    Canonical b;
    // An unusable location gives a default String, an empty or reversed range the "" below.
    if (!positionOf(start, core.get(), &a) || !positionOf(end, core.get(), &b)) {
        return dp::String();
    }
    if (core->chapterCount() == 0 || compareCanonical(a, b) >= 0)
        return dp::String("");
    // positionOf() normalised each position against the location's own core, which may be another
    // instance; this fits them to the core being read.
    a = core->normalise(a);
    b = core->normalise(b);
    return dp::String(toUtf8(textBetween(*core, toCaret(*core, a), toCaret(*core, b))));
}

dpdoc::ContentIterator* TextQueries::iterator(const std::shared_ptr<BookCore>& core,
                                              const dp::ref<dpdoc::Location>& start) {
    if (core->chapterCount() == 0)
        return nullptr;
    // A null start means the beginning of the book, but a start that is not a CaretLocation is
    // refused.
    Canonical from = core->beginning();
    if (start && !positionOf(start, core.get(), &from))
        return nullptr;
    from = core->normalise(from);
    return handOut(new CaretIterator(core, toCaret(*core, from)));
}

bool TextQueries::findText(const std::shared_ptr<BookCore>& core,
                           const dp::ref<dpdoc::Location>& start,
                           const dp::ref<dpdoc::Location>& end, unsigned int flags,
                           const dp::String& text, dpdoc::Range* result,
                           const std::function<bool()>& poll) {
    if (text.isNull() || text.isEmpty() || core->chapterCount() == 0)
        return false;
    // The whole book is the default range; a null start or end leaves its side as set here.
    Canonical a = core->beginning();
    Canonical b = core->end();
    if (start && !positionOf(start, core.get(), &a))
        return false;
    if (end && !positionOf(end, core.get(), &b))
        return false;
    Caret from = toCaret(*core, core->normalise(a));
    Caret to = toCaret(*core, core->normalise(b));
    Caret matchStart;
    Caret matchEnd;
    if (!searchText(*core, from, to, flags, text.str(), poll, &matchStart, &matchEnd)) {
        return false;
    }
    // A caller that passes no result just learns whether there is a match; without a match *result
    // stays as it was.
    if (result) {
        result->beginning = makeLocation(core, toCanonical(*core, matchStart));
        result->end = makeLocation(core, toCanonical(*core, matchEnd));
    }
    return true;
}

}  // namespace qzkit
