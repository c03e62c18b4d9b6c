// The indexer's books as the document glue opens them: the book of an EAN, quiet and without a
// password, read for the index and for its extras cache.
#pragma once

#include <memory>
#include <string>

#include "IndexSource.h"
#include "KitBookSource.h"

class VeskU_Document;

namespace QzIndexer {

class DocumentIndexSource : public IndexSource {
  public:
    // The book of the EAN's product, loaded; null when it cannot be (the glue logs why), with
    // the reason in words in *why when given (BookTroubleReason's).
    static std::unique_ptr<IndexSource> Open(const std::string& ean, std::string* why = nullptr);
    // Takes the document.
    explicit DocumentIndexSource(VeskU_Document* document);
    ~DocumentIndexSource() override;

    bool IsReflowable() override;
    void GetChapterAndPageNames(std::vector<std::string>& chapters,
                                std::vector<std::string>& pages) override;
    void GetChapterPositions(std::vector<dpdoc::PagePosition>& positions) override;
    bool ListChapterPagesAhead(std::vector<double>& pages) override;
    bool PlaceChapterAhead(size_t index, dpdoc::PagePosition& position) override;
    bool NextUnit(std::string& unit, dpdoc::PagePosition& before) override;
    bool NextUnitBytes(const char*& text, size_t& length, dpdoc::PagePosition& before) override;
    double GetPageCount() override;
    void WriteExtrasCache() override;

  private:
    DocumentUnitWalk& walk();

    std::unique_ptr<VeskU_Document> m_document;
    std::unique_ptr<DocumentUnitWalk> m_walk;
    ContentsAhead m_ahead;
    std::string m_unit;  // the last unit NextUnitBytes gave
};

}  // namespace QzIndexer
