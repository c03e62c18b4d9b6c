/*
 * Feeds an index writer from a VeskU_Document opened by EAN. Open wraps a loaded document, which
 * the source then owns, or turns the result code into a reason in words. Chapter pages can be
 * listed only until the first unit is asked for, since that call starts the walk. NextUnit and
 * NextUnitBytes advance the same walk, so they share one place in the book.
 */
#include "DocumentIndexSource.h"

#include "VeskU_Document.h"

namespace QzIndexer {

std::unique_ptr<IndexSource> DocumentIndexSource::Open(const std::string& ean, std::string* why) {
    ReturnCode result(kReturnCode_OK, __FILE__, __LINE__);
    std::vector<std::string> kitErrors;
    VeskU_Document* document = VeskU_Document::CreateFromEan(
        ean, std::string(), std::string(), false, true, false, result, &kitErrors);
    if (document && document->IsLoaded())
        return std::unique_ptr<IndexSource>(new DocumentIndexSource(document));
    // The document can exist without being loaded; nothing owns it yet on this path, so it is
    // freed here (deleting null does nothing).
    delete document;
    if (why) {
        switch (result.GetBaseCode()) {
            case kReturnCode_NotFoundException:
                *why = BookTroubleReason(BookTrouble::kMissing);
                break;
            case kReturnCode_FileTypeNotSupported:
                *why = BookTroubleReason(BookTrouble::kNotABook);
                break;
            // A missing and a wrong password give the same reason; the kit's own errors are used
            // only in the default case.
            case kReturnCode_PasswordRequired:
            case kReturnCode_WrongDocumentPassword:
                *why = BookTroubleReason(BookTrouble::kNotLoaded, {"F_PASSWORD_REQUIRED"});
                break;
            default:
                *why = BookTroubleReason(BookTrouble::kNotLoaded, kitErrors);
                break;
        }
    }
    return nullptr;
}

double DocumentIndexSource::GetPageCount() {
    dpdoc::Document* document = m_document->GetDpDoc();
    return document ? document->getPageCount() : 0.0;
}

DocumentIndexSource::DocumentIndexSource(VeskU_Document* document) : m_document(document) {}

DocumentIndexSource::~DocumentIndexSource() {
    // The chapters ahead and the walk were both given the document's DpDoc, so they go before the
    // document does.
    m_ahead.clear();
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
    // Positions are added in contents order after whatever the caller's vector already holds.
    for (const VeskU_BookLocationItem& entry : m_document->GetTOC())
        positions.push_back(entry.m_pagePosition);
}

// The contents the glue lists after the walk are the kit's entries (GetTOC): their pages (a
// reflowable book's: their chapters' first) can be told before it, and the writer checks that
// the lists agree.
bool DocumentIndexSource::ListChapterPagesAhead(std::vector<double>& pages) {
    if (m_walk)
        return false;
    return m_ahead.list(m_document->GetDpDoc(), pages);
}

bool DocumentIndexSource::PlaceChapterAhead(size_t index, dpdoc::PagePosition& position) {
    return m_ahead.place(index, position);
}

DocumentUnitWalk& DocumentIndexSource::walk() {
    // Made at the first unit, not at construction, because ListChapterPagesAhead refuses once a
    // walk exists.
    if (!m_walk)
        m_walk.reset(new DocumentUnitWalk(m_document->GetDpDoc()));
    return *m_walk;
}

bool DocumentIndexSource::NextUnit(std::string& unit, dpdoc::PagePosition& before) {
    return walk().next(unit, before);
}

// One buffer for every unit: no string made for each on its way to the writer.
bool DocumentIndexSource::NextUnitBytes(const char*& text, size_t& length,
                                        dpdoc::PagePosition& before) {
    if (!walk().next(m_unit, before))
        return false;
    // These point into m_unit and hold only until the next NextUnitBytes call or the end of the
    // source.
    text = m_unit.data();
    length = m_unit.size();
    return true;
}

void DocumentIndexSource::WriteExtrasCache() {
    m_document->FillTocAndPageInfo(true);
}

}  // namespace QzIndexer
