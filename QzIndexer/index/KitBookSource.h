// Books read for the index through the document kit: a book file opened by path, and the
// pieces any kit document gives the writer (its units in reading order with the position
// before each, its contents entries as the document glue lists them, its page names).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "IndexSource.h"
#include "Kit.h"

namespace QzIndexer {

// Walks a kit document's text units (flags 0x17) from its beginning.
class DocumentUnitWalk {
  public:
    explicit DocumentUnitWalk(dpdoc::Document* document);
    ~DocumentUnitWalk();
    DocumentUnitWalk(const DocumentUnitWalk&) = delete;
    DocumentUnitWalk& operator=(const DocumentUnitWalk&) = delete;

    // False when the document gave no start position: nothing can be walked.
    bool started() const { return m_iterator != nullptr; }
    // The unit's bytes replace unit's (its room kept from unit to unit); false at the end, and
    // then before holds nothing of use.
    bool next(std::string& unit, dpdoc::PagePosition& before);

  private:
    dpdoc::ContentIterator* m_iterator = nullptr;
    dpdoc::PagePosition m_current{-1.0, 0, 0};
};

// Why a book cannot be read for its index.
enum class BookTrouble {
    kMissing,     // no file
    kUnreadable,  // the file cannot be opened
    kNotABook,    // neither an EPUB nor a PDF
    kNoKit,       // no kit reads its kind
    kNotLoaded,   // the kit refused it: its error list tells why
    kNoStart,     // the kit gave no start position
};
// The reason in words, as they follow "the book " ("needs a password", "does not load: damaged
// archive: no end of central directory"). For kNotLoaded the kit's error list decides: its first
// entry that is not a warning, without its code when text follows the code.
std::string BookTroubleReason(
    BookTrouble trouble, const std::vector<std::string>& kitErrors = std::vector<std::string>());

// The contents in pre-order; an entry without a target adds nothing, its children still count.
void WalkContents(dpdoc::Document* document, std::vector<std::string>* titles,
                  std::vector<dpdoc::PagePosition>* positions);
// A document's contents entries listed before the walk by the pages their targets lie on or
// after (TOCItem::getTargetPage), in WalkContents' order, each placed on request
// (IndexSource::ListChapterPagesAhead and PlaceChapterAhead over a kit document). Holds the
// entries it listed.
class ContentsAhead {
  public:
    ContentsAhead() = default;
    ~ContentsAhead();
    ContentsAhead(const ContentsAhead&) = delete;
    ContentsAhead& operator=(const ContentsAhead&) = delete;

    // False when some entry's page is not known without reading its text (then none is held).
    bool list(dpdoc::Document* document, std::vector<double>& pages);
    bool place(size_t index, dpdoc::PagePosition& position);
    // Lets the entries go (before their document).
    void clear();

  private:
    std::vector<dpdoc::TOCItem*> m_items;
};

// The kit's page name of every page.
void ListPageNames(dpdoc::Document* document, std::vector<std::string>& names);

class KitBookSource : public IndexSource {
  public:
    // The book at path (EPUB or PDF, told by its first bytes); null when it does not load, with
    // the reason in *error (BookTroubleReason's words).
    static std::unique_ptr<KitBookSource> Open(const std::string& path, std::string* error);
    ~KitBookSource() override;

    bool IsReflowable() override { return m_reflowable; }
    void GetChapterAndPageNames(std::vector<std::string>& chapters,
                                std::vector<std::string>& pages) override;
    void GetChapterPositions(std::vector<dpdoc::PagePosition>& positions) override;
    bool ListChapterPagesAhead(std::vector<double>& pages) override;
    bool PlaceChapterAhead(size_t index, dpdoc::PagePosition& position) override;
    bool NextUnit(std::string& unit, dpdoc::PagePosition& before) override;
    bool NextUnitBytes(const char*& text, size_t& length, dpdoc::PagePosition& before) override;
    double GetPageCount() override;

    dpdoc::Document* document() const { return m_document; }

  private:
    KitBookSource() = default;
    void readContents();

    dpdoc::Document* m_document = nullptr;
    bool m_reflowable = false;
    std::unique_ptr<DocumentUnitWalk> m_walk;
    std::string m_unit;  // the last unit NextUnitBytes gave
    bool m_contentsRead = false;
    std::vector<std::string> m_titles;
    std::vector<dpdoc::PagePosition> m_positions;
    ContentsAhead m_ahead;
};

}  // namespace QzIndexer
