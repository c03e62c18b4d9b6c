// Finding text in the open book one match at a time, forward or backward with wrap, going on
// from the last match; the find selection (ranges the host or the spoken word shows in the
// find colour) and its boxes; and the words of an index-search hit found in the book.
#include "VeskP_Text.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Reader.h"

namespace {

// Processor time (microseconds) of one find through the whole book, and of one word of a
// search hit.
const uint64_t kFindBudget = 60000000;
const uint64_t kHighlightBudget = 10000000;

}  // namespace

bool VeskU_Reader::Find(bool backward, VeskU_DocumentSection& out) {
    if (!m_pDocument)
        return false;
    // A search still running on another thread gives up at its next check, before this one
    // waits for the kit lock it holds.
    m_pDocument->interruptDocumentSearch(true);
    if (!loaded())
        return false;
    VeskU_GlobalLock lock;
    VeskU_FindParameters& params = m_findParameters;
    dp::ref<dpdoc::Location> start;
    if (params.m_bParametersChanged || !params.m_pLastSearchPositionBegin ||
        !params.m_pLastSearchPositionEnd) {
        params.m_bParametersChanged = false;
        if (params.m_bStartOnCurPage)
            start = backward ? m_pRenderer->getScreenEnd() : m_pRenderer->getScreenBeginning();
        else
            start = backward ? m_pDocument->GetDpDoc()->getEnd()
                             : m_pDocument->GetDpDoc()->getBeginning();
    } else {
        start = backward ? params.m_pLastSearchPositionBegin : params.m_pLastSearchPositionEnd;
        params.ClearLastFindPositions();
    }
    FindSelectionClear();
    unsigned int flags = dpdoc::SF_WRAP;
    if (backward)
        flags |= dpdoc::SF_BACK;
    if (params.m_bCaseSensitive)
        flags |= dpdoc::SF_MATCH_CASE;
    if (params.m_bWholeWord)
        flags |= dpdoc::SF_WHOLE_WORD;
    if (params.m_strString.empty() || !start)
        return false;
    // One start for both ends: with wrap, the whole book once from there.
    dpdoc::Range range;
    if (!m_pDocument->findText(start, start, flags, dp::String(params.m_strString), &range,
                               kFindBudget) ||
        !range.beginning || !range.end)
        return false;
    params.ClearLastFindPositions();
    params.m_pLastSearchPositionBegin = range.beginning;
    params.m_pLastSearchPositionEnd = range.end;
    out.m_pReader = this;
    out.m_pStart = range.beginning;
    out.m_pEnd = range.end;
    return true;
}

bool VeskU_Reader::AddFindSelection(const dp::ref<dpdoc::Location>& start,
                                    const dp::ref<dpdoc::Location>& end, unsigned long color) {
    if (!loaded())
        return false;
    m_findSelectionStarts.push_back(start);
    m_findSelectionEnds.push_back(end);
    const unsigned long shown = color ? color : g_HTMLDefaultFindHighlightColor;
    std::vector<VeskU_BoundingBox> boxes;
    GetBoundingBoxes(start, end, boxes, shown, VeskU_BoundingBox::kBoxStyleSolid, std::string());
    for (VeskU_BoundingBox box : boxes) {
        box.m_color = shown;
        m_findSelectionBoxes.push_back(box);
    }
    InvalidateAndRedrawWebKitArea(true);
    return true;
}

void VeskU_Reader::AddFindHighlight(const VeskU_PagePositionEx& start,
                                    const VeskU_PagePositionEx& end, unsigned long color) {
    if (!m_pDocument)
        return;
    dp::ref<dpdoc::Location> first, last;
    {
        VeskU_GlobalLock lock;
        first = start.GetRmsdkLocation(m_pDocument);
        last = end.GetRmsdkLocation(m_pDocument);
        if (!first || !last)
            return;
        m_findParameters.ClearLastFindPositions();
        m_findParameters.m_pLastSearchPositionBegin = first;
        m_findParameters.m_pLastSearchPositionEnd = last;
    }
    AddFindSelection(first, last, color);
}

bool VeskU_Reader::ResetFindSelection() {
    if (m_findSelectionStarts.empty() ||
        m_findSelectionStarts.size() != m_findSelectionEnds.size() || !loaded())
        return false;
    const std::vector<VeskU_BoundingBox> old = std::move(m_findSelectionBoxes);
    m_findSelectionBoxes.clear();
    // Colours stay with the box's place in the list: the spoken word and host ranges keep
    // theirs across a new layout.
    size_t k = 0;
    for (size_t i = 0; i < m_findSelectionStarts.size(); ++i) {
        if (!m_findSelectionStarts[i] || !m_findSelectionEnds[i])
            continue;
        std::vector<VeskU_BoundingBox> boxes;
        GetBoundingBoxes(m_findSelectionStarts[i], m_findSelectionEnds[i], boxes,
                         g_HTMLDefaultFindHighlightColor, VeskU_BoundingBox::kBoxStyleSolid,
                         std::string());
        for (VeskU_BoundingBox box : boxes) {
            box.m_color = k < old.size() ? old[k].m_color : g_HTMLDefaultFindHighlightColor;
            ++k;
            m_findSelectionBoxes.push_back(box);
        }
    }
    m_bFindAllBoxesDirty = false;
    return true;
}

void VeskU_Reader::FindSelectionClear() {
    m_findSelectionBoxes.clear();
    VeskU_GlobalLock lock;
    m_findParameters.ClearLastFindPositions();
    m_findSelectionStarts.clear();
    m_findSelectionEnds.clear();
}

void VeskU_Reader::ClearFindHighlight() {
    if (!m_pDocument)
        return;
    FindSelectionClear();
    InvalidateAndRedrawWebKitArea(true);
}

bool VeskU_Reader::GetFindBoundingBoxes(std::vector<VeskU_BoundingBox>& boxes) {
    if (!m_findParameters.m_pLastSearchPositionBegin || !m_findParameters.m_pLastSearchPositionEnd)
        return false;
    GetBoundingBoxes(
        m_findParameters.m_pLastSearchPositionBegin, m_findParameters.m_pLastSearchPositionEnd,
        boxes, g_HTMLDefaultFindHighlightColor, VeskU_BoundingBox::kBoxStyleSolid, std::string());
    return true;
}

void VeskU_Reader::GetHightlightLocations(const VeskU_SearchPositionData& data,
                                          std::vector<VeskU_DocumentSection>& out) {
    if (!m_pDocument || !m_pDocument->GetDpDoc())
        return;
    dp::ref<dpdoc::Location> start, end;
    {
        VeskU_GlobalLock lock;
        start = m_pDocument->GetDpDoc()->getLocationFromPagePositionEx(data.m_pagePosition);
        end = m_pDocument->GetDpDoc()->getEnd();
    }
    if (!end)
        return;
    const size_t length = data.m_wstrText.size();
    for (const QzIndexer::HighlightStartStopPair& pair : data.m_highlights) {
        if (!start)
            break;
        // The offsets come from an index file: a pair outside the excerpt, or ending before
        // it starts, names no word.
        if (pair.end < pair.start || pair.end > length)
            continue;
        const std::wstring wide = data.m_wstrText.substr(pair.start, pair.end - pair.start);
        const std::string word = VeskP_WideToUtf8(wide.c_str());
        dpdoc::Range range;
        bool found;
        {
            VeskU_GlobalLock lock;
            found = m_pDocument->findText(start, end, dpdoc::SF_MATCH_CASE, dp::String(word),
                                          &range, kHighlightBudget);
        }
        if (found && range.beginning && range.end) {
            out.emplace_back(this, range.beginning, range.end, word,
                             std::vector<VeskU_BoundingBox>());
            start = range.end;
        }
    }
}
