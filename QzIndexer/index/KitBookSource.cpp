#include "KitBookSource.h"

#include <limits.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <utility>

namespace QzIndexer {

DocumentUnitWalk::DocumentUnitWalk(dpdoc::Document* document) {
    dp::ref<dpdoc::Location> beginning = document ? document->getBeginning() : nullptr;
    if (!beginning)
        return;
    m_iterator = document->getContentIterator(dpdoc::CV_TEXT, beginning);
    dp::ref<dpdoc::Location> current = m_iterator ? m_iterator->getCurrentPosition() : nullptr;
    if (!current) {
        if (m_iterator)
            m_iterator->release();
        m_iterator = nullptr;
        return;
    }
    current->getPagePositionEx(&m_current);
}

DocumentUnitWalk::~DocumentUnitWalk() {
    if (m_iterator)
        m_iterator->release();
}

bool DocumentUnitWalk::next(std::string& unit, dpdoc::PagePosition& before) {
    // The position the last unit ended at goes out first; the kit then writes the one after this
    // unit straight over it (where it has none, the one before stands), so a unit costs the walk
    // no copy of a position of its own. before is of no account when this answers false.
    before = m_current;
    if (m_iterator &&
        m_iterator->nextInto(dpdoc::CI_JOIN_ALPHA | dpdoc::CI_JOIN_NUMERIC |
                                 dpdoc::CI_IGNORE_WHITESPACE | dpdoc::CI_IGNORE_SOFT_HYPHEN,
                             unit, &m_current)) {
        if (!unit.empty())
            return true;
        m_current = before;  // an empty unit ends the walk where it stood
    }
    return false;
}

void WalkContents(dpdoc::Document* document, std::vector<std::string>* titles,
                  std::vector<dpdoc::PagePosition>* positions) {
    dpdoc::TOCItem* root = document ? document->getTocRoot() : nullptr;
    if (!root)
        return;
    // Pre-order with an explicit stack: a book's contents may nest deeply.
    std::vector<dpdoc::TOCItem*> pending{root};
    while (!pending.empty()) {
        dpdoc::TOCItem* item = pending.back();
        pending.pop_back();
        dp::ref<dpdoc::Location> location = item->getLocation();
        if (location) {
            dpdoc::PagePosition position{};
            location->getPagePositionEx(&position);
            if (positions)
                positions->push_back(position);
            if (titles)
                titles->push_back(item->getTitle().str());
        }
        for (int i = item->getChildCount() - 1; i >= 0; --i) {
            dpdoc::TOCItem* child = item->getChild(i);
            if (child)
                pending.push_back(child);
        }
        item->release();
    }
}

void ListPageNames(dpdoc::Document* document, std::vector<std::string>& names) {
    const double count = document ? document->getPageCount() : 0.0;
    if (!(count > 0))
        return;
    for (double i = 0; i < count; i += 1.0) names.push_back(document->getPageName(i).str());
}

ContentsAhead::~ContentsAhead() {
    clear();
}

void ContentsAhead::clear() {
    for (dpdoc::TOCItem* item : m_items) item->release();
    m_items.clear();
}

bool ContentsAhead::list(dpdoc::Document* document, std::vector<double>& pages) {
    clear();
    pages.clear();
    dpdoc::TOCItem* root = document ? document->getTocRoot() : nullptr;
    if (!root)
        return false;
    const double pageCount = document->getPageCount();
    // The entries in the pre-order WalkContents lists them in; one past the last page gets no
    // position there, so it is left out here too.
    bool known = true;
    std::vector<dpdoc::TOCItem*> pending;
    auto pushChildren = [&pending](dpdoc::TOCItem* item) {
        for (int i = item->getChildCount() - 1; i >= 0; --i) {
            if (dpdoc::TOCItem* child = item->getChild(i))
                pending.push_back(child);
        }
    };
    // The root has no target of its own.
    pushChildren(root);
    root->release();
    while (!pending.empty()) {
        dpdoc::TOCItem* item = pending.back();
        pending.pop_back();
        pushChildren(item);
        const double page = known ? item->getTargetPage() : -1.0;
        if (page < 0.0)
            known = false;  // found only through a link: not before its text is read
        if (!known || page >= pageCount) {
            item->release();
            continue;
        }
        m_items.push_back(item);
        pages.push_back(page);
    }
    if (!known) {
        clear();
        pages.clear();
    }
    return known;
}

bool ContentsAhead::place(size_t index, dpdoc::PagePosition& position) {
    if (index >= m_items.size())
        return false;
    dp::ref<dpdoc::Location> location = m_items[index]->getLocation();
    if (!location)
        return false;
    location->getPagePositionEx(&position);
    return true;
}

std::string BookTroubleReason(BookTrouble trouble, const std::vector<std::string>& kitErrors) {
    switch (trouble) {
        case BookTrouble::kMissing:
            return "cannot be found";
        case BookTrouble::kUnreadable:
            return "cannot be read";
        case BookTrouble::kNotABook:
            return "is neither an EPUB nor a PDF book";
        case BookTrouble::kNoKit:
            return "is of a kind no kit reads";
        case BookTrouble::kNoStart:
            return "has no start position";
        case BookTrouble::kNotLoaded:
            break;
    }
    std::string why;
    for (const std::string& item : kitErrors) {
        if (!item.empty() && item.compare(0, 2, "W_") != 0) {
            why = item;
            break;
        }
    }
    if (why.compare(0, 19, "F_PASSWORD_REQUIRED") == 0 ||
        why.compare(0, 20, "F_PASSWORD_INCORRECT") == 0)
        return "needs a password";
    if (why.empty())
        return "does not load";
    // "F_BAD_DOCUMENT damaged archive: ..." says it in words after its code.
    const size_t blank = why.find(' ');
    const bool coded = blank != std::string::npos && blank > 2 && why[1] == '_' &&
                       why.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == blank;
    return "does not load: " + (coded ? why.substr(blank + 1) : why);
}

std::unique_ptr<KitBookSource> KitBookSource::Open(const std::string& path, std::string* error) {
    auto fail = [error](BookTrouble trouble, const std::vector<std::string>& kitErrors = {}) {
        if (error)
            *error = BookTroubleReason(trouble, kitErrors);
        return nullptr;
    };
    char absolute[PATH_MAX];
    if (!realpath(path.c_str(), absolute))
        return fail(BookTrouble::kMissing);
    FILE* file = std::fopen(absolute, "rb");
    if (!file)
        return fail(BookTrouble::kUnreadable);
    char magic[5] = {};
    size_t got = std::fread(magic, 1, sizeof magic, file);
    std::fclose(file);
    const char* mime = nullptr;
    bool reflowable = false;
    if (got >= 5 && std::string(magic, 5) == "%PDF-") {
        mime = "application/pdf";
    } else if (got >= 4 && std::string(magic, 4) == std::string("PK\x03\x04", 4)) {
        mime = "application/epub+zip";
        reflowable = true;
    } else {
        return fail(BookTrouble::kNotABook);
    }

    std::unique_ptr<KitBookSource> source(new KitBookSource);
    source->m_reflowable = reflowable;
    // No client: no password is offered, and the book's own resources serve.
    source->m_document = dpdoc::Document::createDocument(nullptr, dp::String(mime));
    if (!source->m_document)
        return fail(BookTrouble::kNoKit);
    source->m_document->setURL(
        dp::String::urlEncode(dp::String(std::string("file://") + absolute)));
    if (!source->m_document->getBeginning()) {
        std::vector<std::string> kitErrors;
        dpdoc::ErrorList* errors = source->m_document->getErrorList();
        for (size_t i = 0; errors && i < errors->length(); ++i)
            kitErrors.push_back(errors->item(i).str());
        if (errors)
            errors->release();
        return fail(BookTrouble::kNotLoaded, kitErrors);
    }
    // The contents are listed before the walk: the chapters they point into then place the
    // entries' targets as the walk reads them, and none is read again for the contents.
    if (reflowable) {
        if (dpdoc::TOCItem* root = source->m_document->getTocRoot())
            root->release();
    }
    source->m_walk.reset(new DocumentUnitWalk(source->m_document));
    if (!source->m_walk->started())
        return fail(BookTrouble::kNoStart);
    return source;
}

KitBookSource::~KitBookSource() {
    m_ahead.clear();
    m_walk.reset();
    if (m_document)
        m_document->release();
}

double KitBookSource::GetPageCount() {
    return m_document ? m_document->getPageCount() : 0.0;
}

void KitBookSource::readContents() {
    if (m_contentsRead)
        return;
    m_contentsRead = true;
    WalkContents(m_document, &m_titles, &m_positions);
}

void KitBookSource::GetChapterAndPageNames(std::vector<std::string>& chapters,
                                           std::vector<std::string>& pages) {
    readContents();
    chapters.insert(chapters.end(), m_titles.begin(), m_titles.end());
    ListPageNames(m_document, pages);
}

void KitBookSource::GetChapterPositions(std::vector<dpdoc::PagePosition>& positions) {
    readContents();
    positions.insert(positions.end(), m_positions.begin(), m_positions.end());
}

bool KitBookSource::ListChapterPagesAhead(std::vector<double>& pages) {
    // Before the walk only: a reflowable book's entries then give the first pages of their
    // chapters, whose targets the walk's reading of those chapters places.
    if (m_contentsRead)
        return false;
    return m_ahead.list(m_document, pages);
}

bool KitBookSource::PlaceChapterAhead(size_t index, dpdoc::PagePosition& position) {
    return m_ahead.place(index, position);
}

bool KitBookSource::NextUnit(std::string& unit, dpdoc::PagePosition& before) {
    return m_walk && m_walk->next(unit, before);
}

bool KitBookSource::NextUnitBytes(const char*& text, size_t& length, dpdoc::PagePosition& before) {
    if (!m_walk || !m_walk->next(m_unit, before))
        return false;
    text = m_unit.data();
    length = m_unit.size();
    return true;
}

}  // namespace QzIndexer
