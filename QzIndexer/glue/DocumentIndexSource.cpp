#include "DocumentIndexSource.h"

#include "VeskU_Document.h"

namespace QzIndexer {

std::unique_ptr<IndexSource> DocumentIndexSource::Open(const std::string& ean) {
    ReturnCode result(kReturnCode_OK, __FILE__, __LINE__);
    VeskU_Document* document = VeskU_Document::CreateFromEan(ean, std::string(), std::string(),
                                                             false, true, false, result);
    if (!document)
        return nullptr;
    if (!document->IsLoaded()) {
        delete document;
        return nullptr;
    }
    return std::unique_ptr<IndexSource>(new DocumentIndexSource(document));
}

DocumentIndexSource::DocumentIndexSource(VeskU_Document* document) : m_document(document) {}

DocumentIndexSource::~DocumentIndexSource() {
    m_walk.reset();
    m_document.reset();
}

bool DocumentIndexSource::IsReflowable() {
    return m_document->IsReflowable();
}

void DocumentIndexSource::GetChapterAndPageNames(std::vector<std::string>& chapters,
                                                 std::vector<std::string>& pages) {
    m_document->GetChapterAndPageNames(chapters, pages);
}

void DocumentIndexSource::GetChapterPositions(std::vector<dpdoc::PagePosition>& positions) {
    for (const VeskU_BookLocationItem& entry : m_document->GetTOC())
        positions.push_back(entry.m_pagePosition);
}

bool DocumentIndexSource::NextUnit(std::string& unit, dpdoc::PagePosition& before) {
    if (!m_walk)
        m_walk.reset(new DocumentUnitWalk(m_document->GetDpDoc()));
    return m_walk->next(unit, before);
}

void DocumentIndexSource::WriteExtrasCache() {
    m_document->FillTocAndPageInfo(true);
}

}  // namespace QzIndexer
