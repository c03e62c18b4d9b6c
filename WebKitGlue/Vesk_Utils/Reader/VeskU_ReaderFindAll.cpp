// Every match of the find text on the current screen, highlighted in the find-all colour: a job
// takes one short search per scheduled step, so a long screen never holds up the host, and the
// boxes are rebuilt whenever the screen changes.
#include <algorithm>

#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_Reader.h"
#include "VeskU_ReaderFindJob.h"

namespace {

// Processor time (microseconds) of one step's search.
const uint64_t kFindAllStepBudget = 200000;

// A missing location gives an empty default string, so the constructor can take either end without
// a check of its own.
dp::String bookmarkOf(const dp::ref<dpdoc::Location>& location) {
    return location ? location->getBookmark() : dp::String();
}

}  // namespace

// Both ends are turned into strings here, which asks the kit for their bookmarks and so needs the
// lock. m_currentBookmark copies m_startBookmark, which works only while the class declares
// m_startBookmark first.
VeskU_ReaderFindJob::VeskU_ReaderFindJob(VeskU_Reader* reader,
                                         const dp::ref<dpdoc::Location>& start,
                                         const dp::ref<dpdoc::Location>& end,
                                         const dp::String& text, uint32_t searchFlags)
    : m_pReader(reader),
      m_startBookmark(bookmarkOf(start)),
      m_endBookmark(bookmarkOf(end)),
      m_currentBookmark(m_startBookmark),
      m_searchText(text.isNull() ? dp::String() : text),
      m_searchFlags(searchFlags) {}

// The return value steers the scheduler: true asks for another step. A job that kills itself still
// answers true, because OnFindJobProcessing frees it in the step after.
bool VeskU_ReaderFindJob::findNextElement() {
    // killJob sets m_pReader to null and may run in the middle of this step, so the step works
    // through its own copy.
    VeskU_Reader* reader = m_pReader;
    if (!m_bCanContinue || !reader) {
        if (reader)
            reader->killCurrentFindJob(this);
        return false;
    }
    dp::ref<dpdoc::Location> current, end;
    {
        VeskU_GlobalLock lock;
        current = reader->getLocationFromBookmark(m_currentBookmark);
        end = reader->getLocationFromBookmark(m_endBookmark);
        // The last match reached the end of the screen, or the range was empty from the start:
        // there is nothing left to search.
        if (!current || !end || end->compare(current) <= 0) {
            reader->killCurrentFindJob(this);
            return true;
        }
    }
    dpdoc::Range range;
    const bool found = reader->DoFindAllText(current, end, m_searchFlags, m_searchText, &range);
    if (m_bShouldRelease)
        return true;  // killed while it searched: the view may have moved on
    m_bCanContinue = found;
    if (!m_bCanContinue) {
        reader->killCurrentFindJob(this);
    } else if (range.beginning && range.end) {
        VeskU_GlobalLock lock;
        reader->InsertFindHighlightBoundingBoxesForLocations(range.beginning, range.end);
        reader->InvalidateAndRedrawWebKitArea(true);
        // The next step starts where this match ended; from the old position it would find the
        // same match again.
        m_currentBookmark = range.end->getBookmark();
    }
    return true;
}

// Starts the search and does not wait for it. The result says nothing about matches: it is true as
// soon as the job is handed over, and also when the find text is empty.
bool VeskU_Reader::FindAll() {
    if (m_pDocument)
        interruptDocumentSearch(true);
    m_findParameters.m_bAll = true;
    m_bFindAllBoxesDirty = true;
    const bool result = UpdateFindHighlightBoundingBoxes();
    InvalidateAndRedrawWebKitArea(true);
    return result;
}

// With m_bAll off, the update kills the running job, empties the boxes and starts no new job. The
// dirty flag must be set first, or the update would return at once.
void VeskU_Reader::FindClear() {
    m_findParameters.m_bAll = false;
    m_bFindAllBoxesDirty = true;
    UpdateFindHighlightBoundingBoxes();
    InvalidateAndRedrawWebKitArea(true);
}

// Does its work once for each time the flag is set, so repeated calls cost nothing. False means
// that nothing was dirty or that the screen has neither a beginning nor an end.
bool VeskU_Reader::UpdateFindHighlightBoundingBoxes() {
    if (!m_bFindAllBoxesDirty)
        return false;
    m_bFindAllBoxesDirty = false;
    if (!loaded())
        return true;
    // The old job is killed before its boxes go, so that a step still searching sees the kill and
    // adds no box of the old text.
    killCurrentFindJob(nullptr);
    m_findAllBoxes.clear();
    if (!m_findParameters.m_bAll || m_findParameters.m_strString.empty())
        return true;
    // Held to the end of the function, because the job's constructor also reads the locations.
    VeskU_GlobalLock lock;
    const dp::String text(m_findParameters.m_strString);
    dp::ref<dpdoc::Location> beginning = m_pRenderer->getScreenBeginning();
    dp::ref<dpdoc::Location> end = m_pRenderer->getScreenEnd();
    uint32_t flags = 0;
    if (m_findParameters.m_bCaseSensitive)
        flags |= dpdoc::SF_MATCH_CASE;
    if (m_findParameters.m_bWholeWord)
        flags |= dpdoc::SF_WHOLE_WORD;
    if (!beginning && !end)
        return false;
    if (!beginning)
        beginning = end;
    if (!end)
        end = beginning;
    startNewFindJob(new VeskU_ReaderFindJob(this, beginning, end, text, flags | dpdoc::SF_WRAP));
    return true;
}

void VeskU_Reader::InsertFindHighlightBoundingBoxesForLocations(
    const dp::ref<dpdoc::Location>& start, const dp::ref<dpdoc::Location>& end) {
    GetBoundingBoxes(start, end, m_findAllBoxes, g_HTMLDefaultFindAllHighlightColor,
                     VeskU_BoundingBox::kBoxStyleSolid, std::string());
    if (m_pSurfaceProxy)
        m_pSurfaceProxy->Redraw();
}

// The previous job is only marked as killed and stays in m_findJobs until its own next step frees
// it. A null job just stops the current one.
void* VeskU_Reader::startNewFindJob(VeskU_ReaderFindJob* job) {
    if (m_pFindJob)
        m_pFindJob->killJob();
    m_pFindJob = job;
    if (!job)
        return nullptr;
    // Listed before it is scheduled, since OnFindJobProcessing turns away a job that is not in the
    // list.
    m_findJobs.push_back(job);
    void* handle = ScheduleOperation(0, &VeskU_Reader::OnFindJobProcessing, job, true);
    if (!handle) {
        // No scheduler (an off-screen view): no step will ever run, and none will free it.
        m_findJobs.pop_back();
        m_pFindJob = nullptr;
        delete job;
    }
    return handle;
}

// Null means whichever job is current. The job is marked, not deleted, because findNextElement
// calls this from inside the job's own step.
void VeskU_Reader::killCurrentFindJob(VeskU_ReaderFindJob* job) {
    if (m_pFindJob && (!job || job == m_pFindJob))
        m_pFindJob->killJob();
    m_pFindJob = nullptr;
}

bool VeskU_Reader::OnFindJobProcessing(void* argument) {
    auto* job = static_cast<VeskU_ReaderFindJob*>(argument);
    // The pointer is looked up before it is used: releaseFindJobs may already have freed the job.
    auto owned = std::find(m_findJobs.begin(), m_findJobs.end(), job);
    if (!job || owned == m_findJobs.end())
        return false;
    if (job->shouldRelease()) {
        // The step after the kill: the scheduled operation ends here, and so does the job.
        m_findJobs.erase(owned);
        if (m_pFindJob == job)
            m_pFindJob = nullptr;
        delete job;
        return false;
    }
    // Tells releaseFindJobs not to delete the job whose step is on the stack.
    m_pSteppingFindJob = job;
    const bool again = job->findNextElement();
    m_pSteppingFindJob = nullptr;
    // Searched afresh, as the step may have changed the list and the earlier iterator with it.
    if (std::find(m_findJobs.begin(), m_findJobs.end(), job) == m_findJobs.end()) {
        // The view closed while the step ran, and left this job to be freed here.
        delete job;
        return false;
    }
    return again;
}

// Frees every job except the one now stepping. Emptying the list is what tells OnFindJobProcessing
// to delete that one itself when its step returns.
void VeskU_Reader::releaseFindJobs() {
    killCurrentFindJob(nullptr);
    for (VeskU_ReaderFindJob* job : m_findJobs) {
        job->killJob();
        if (job != m_pSteppingFindJob)
            delete job;
    }
    m_findJobs.clear();
}

// The budget of 200000 microseconds allows a step 0.2 seconds of processor time, against 60
// seconds for a find through the whole book.
bool VeskU_Reader::DoFindAllText(const dp::ref<dpdoc::Location>& start,
                                 const dp::ref<dpdoc::Location>& end, unsigned int flags,
                                 const dp::String& text, dpdoc::Range* out) {
    if (!m_pDocument)
        return false;
    return m_pDocument->findText(start, end, flags, text, out, kFindAllStepBudget);
}

void VeskU_Reader::interruptDocumentSearch(bool interrupt) {
    if (m_pDocument)
        m_pDocument->interruptDocumentSearch(interrupt);
}
