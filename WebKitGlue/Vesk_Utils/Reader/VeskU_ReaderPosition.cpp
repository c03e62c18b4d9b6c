// Where the view stands (location, screen ends, page, chapter), the document questions it
// forwards, and the reading place it keeps in the library for its product.
#include "NoteParams.h"
#include "Product.h"
#include "RezaVadiz.h"
#include "VeskU_Document.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_GlueServices.h"
#include "VeskU_PositionData.h"
#include "VeskU_Reader.h"

using QZClient::ReadingPositionParams::chapter;
using QZClient::ReadingPositionParams::lastUpdated;
using QZClient::ReadingPositionParams::offsetRmsdk;
using QZClient::ReadingPositionParams::pageNum;

namespace {
// The guide entry a book without a stored place opens at.
const char kTextGuideType[] = "text";
// A stored place longer than this is no location string of any engine; it is not resolved.
const size_t kMaxLocationStringBytes = 64 * 1024;
}  // namespace

dp::ref<dpdoc::Location> VeskU_Reader::GetCurrentLocation() {
    if (!loaded())
        return nullptr;
    VeskU_GlobalLock lock;
    return m_pRenderer->getCurrentLocation();
}

// When nothing is loaded the outputs are left as they came, so callers should pass empty
// references and test both, as OnScrollUpdate does.
void VeskU_Reader::GetCurrentScreenLocations(dp::ref<dpdoc::Location>& beginning,
                                             dp::ref<dpdoc::Location>& end) {
    if (!loaded())
        return;
    VeskU_GlobalLock lock;
    beginning = m_pRenderer->getScreenBeginning();
    end = m_pRenderer->getScreenEnd();
}

// Both ends or nothing: the outputs are written only once both locations are known, so a false
// leaves them untouched.
bool VeskU_Reader::GetCurrentScreenStartAndEndPositions(dpdoc::PagePosition& start,
                                                        dpdoc::PagePosition& end) {
    if (!loaded())
        return false;
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> beginning = m_pRenderer->getScreenBeginning();
    dp::ref<dpdoc::Location> last = m_pRenderer->getScreenEnd();
    if (!beginning || !last)
        return false;
    beginning->getPagePositionEx(&start);
    last->getPagePositionEx(&end);
    return true;
}

int VeskU_Reader::GetCurrentPageIndex() {
    if (!loaded())
        return 0;
    VeskU_GlobalLock lock;
    // The helper counts pages from 1 and the view from 0, so its page 5 becomes index 4. The early
    // return above also gives 0, which makes an unloaded book look like one at its first page.
    return VeskU_GetPageNumberAndPositionAtLocation(m_pRenderer->getCurrentLocation(), nullptr) - 1;
}

std::string VeskU_Reader::GetCurrentPageName() {
    if (!loaded())
        return std::string();
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> location = m_pRenderer->getCurrentLocation();
    if (!location)
        return std::string();
    return m_pDocument->GetPageName(location->getPagePosition());
}

int VeskU_Reader::GetCurrentChapterIndex() {
    if (!loaded())
        return -1;
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> location = m_pRenderer->getCurrentLocation();
    if (!location)
        return -1;
    return m_pDocument->GetChapterIndexAtLocation(location, nullptr);
}

// Leaves chapters untouched when nothing is loaded or the screen has no ends, so an empty result
// depends on the caller passing an empty list.
void VeskU_Reader::GetChaptersThatFallOnCurrentScreen(std::vector<int>& chapters) {
    if (!loaded())
        return;
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> beginning = m_pRenderer->getScreenBeginning();
    dp::ref<dpdoc::Location> end = m_pRenderer->getScreenEnd();
    if (beginning && end)
        m_pDocument->GetChaptersThatFallBetweenLocations(beginning, end, chapters);
}

dp::ref<dpdoc::Location> VeskU_Reader::GetNearestScreenLocation(double x, double y) {
    if (!loaded())
        return nullptr;
    VeskU_GlobalLock lock;
    return m_pRenderer->hitTest(x, y, 6);
}

int VeskU_Reader::GetChapterTitleAtLocation(const dp::ref<dpdoc::Location>& location,
                                            std::string& title) {
    if (!m_pDocument)
        return -1;
    return m_pDocument->GetChapterTitleAtLocation(location, title);
}

// The title is cleared when there is no document or location, so a caller reusing its string does
// not show the previous chapter. GetChapterTitleAtLocation leaves the string alone without a
// document.
int VeskU_Reader::GetChapterIndexAtLocation(const dp::ref<dpdoc::Location>& location,
                                            std::string* title) {
    if (!m_pDocument || !location) {
        if (title)
            title->clear();
        return -1;
    }
    return m_pDocument->GetChapterIndexAtLocation(location, title);
}

int VeskU_Reader::GetChapterCount() {
    return m_pDocument ? m_pDocument->GetChapterCount() : -1;
}

int VeskU_Reader::GetPageCount() {
    return m_pDocument ? m_pDocument->GetPageCount() : -1;
}

std::string VeskU_Reader::GetAuthor() {
    return m_pDocument ? m_pDocument->GetAuthor() : std::string();
}

std::string VeskU_Reader::GetTitle() {
    return m_pDocument ? m_pDocument->GetTitle() : std::string();
}

// Replaces the caller's list; without a document the list keeps its old content.
void VeskU_Reader::GetTOC(std::vector<VeskU_BookLocationItem>& toc) {
    if (m_pDocument)
        toc = m_pDocument->GetTOC();
}

dp::ref<dpdoc::Location> VeskU_Reader::getLocationFromPagePosition(double position) {
    if (!m_pDocument)
        return nullptr;
    return m_pDocument->getLocationFromPagePosition(position);
}

dp::ref<dpdoc::Location> VeskU_Reader::getLocationFromBookmark(const dp::String& bookmark) {
    if (!m_pDocument)
        return nullptr;
    VeskU_GlobalLock lock;
    return m_pDocument->getLocationFromBookmark(bookmark);
}

dp::ref<dpdoc::Location> VeskU_Reader::CopyLocation(const dp::ref<dpdoc::Location>& location) {
    if (!m_pDocument || !location)
        return nullptr;
    return m_pDocument->CopyLocation(location);
}

int VeskU_Reader::GetLocationPageIndex(const std::string& locationString) {
    if (!m_pDocument)
        return -1;
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> location = m_pDocument->getLocationFromBookmark(locationString);
    return VeskU_GetPageNumberAndPositionAtLocation(location, nullptr) - 1;
}

// True while the view still stands where opening left it. As soon as its location string differs,
// saving is allowed. Coming back to the opening place before a save makes it true again; after a
// save the flag is down and it stays false.
bool VeskU_Reader::holdsForeignPlace(const std::string& currentString) const {
    return m_bForeignStoredPlace && currentString == m_foreignPlaceView;
}

// Writes the present place to the library, but only for the primary view of a book with an EAN.
// The checks run from cheap to costly and each one leaves the stored place as it was.
void VeskU_Reader::SaveReadingPositionToDatabase() {
    if (!m_bPrimary || !m_pDocument)
        return;
    const std::string ean = m_pDocument->GetEan();
    // Until the restore has run, the view stands at the book's opening place, and saving that
    // would overwrite the place about to be restored.
    if (ean.empty() || !m_bReadingPositionRestored || !m_pRenderer)
        return;
    VeskU_GlobalLock lock;
    dp::ref<dpdoc::Location> location = m_pRenderer->getCurrentLocation();
    if (!location)
        return;
    const dp::String bookmark = location->getBookmark();
    if (bookmark.isEmpty())
        return;
    const std::string current = bookmark.str();
    QZClient::Product product(ean);
    // An unchanged place is not written again, so lastUpdated keeps the time of the last real
    // move.
    if (current == product.readingPosition().getRMSDKOffset())
        return;
    // Another engine's place stays until the user moves: our opening position is no reading.
    if (holdsForeignPlace(current))
        return;
    std::string chapterTitle;
    m_pDocument->GetChapterTitleAtLocation(location, chapterTitle);
    const std::string pageName =
        m_pDocument->GetPageName(VeskU_PagePositionEx(m_pDocument, location));
    product.readingPosition()[offsetRmsdk] = current;
    product.readingPosition()[pageNum] = pageName;
    product.readingPosition()[chapter] = chapterTitle;
    product.readingPosition()[lastUpdated].setTimeMS(VeskCC_GetCurrentTime());
    // The stored place is now this engine's own string, so holdsForeignPlace must no longer hold
    // back later saves.
    m_bForeignStoredPlace = false;
    VeskU_SetDirtyEAN(m_strEan);
}

void VeskU_Reader::PersistProductState() {
    if (loaded())
        SaveReadingPositionToDatabase();
}

// Unlike PersistProductState, this also refuses an offscreen view.
void VeskU_Reader::SaveReadingInformationToDatabase() {
    if (loaded() && !m_bOffscreen)
        SaveReadingPositionToDatabase();
}

// Works once per view, since the flag set at the end blocks a second run. It picks a place, lets
// the host refuse it, moves there, and then decides whether the stored string must be protected
// from the next save.
void VeskU_Reader::RetrieveReadingInformationFromDatabase() {
    const std::string ean = m_pDocument ? m_pDocument->GetEan() : std::string();
    if (m_bPrimary && !m_bOffscreen && !ean.empty() && !m_bReadingPositionRestored) {
        std::string offset = QZClient::Product(ean).readingPosition().getRMSDKOffset();
        const bool stored = !offset.empty();
        // Without a stored place the guide's entry is used; if the book has none either, offset
        // stays empty and the view is not moved.
        if (!stored) {
            const auto& guide = m_pDocument->GetOpfGuide();
            auto text = guide.find(kTextGuideType);
            if (text != guide.end())
                offset = text->second;
        }
        dp::ref<dpdoc::Location> location;
        // Exactly 65536 bytes still pass. A longer string leaves location null, so further down it
        // counts as not exact and is kept rather than overwritten.
        if (!offset.empty() && offset.size() <= kMaxLocationStringBytes) {
            VeskU_GlobalLock lock;
            location = m_pDocument->getLocationFromBookmark(offset);
        }
        if (location && m_pReaderProvider &&
            m_pReaderProvider->ShouldNavigateToLocation(location)) {
            AddNavigationHistory(location);
            m_bNeedsOnScrollUpdate = true;
            NavigateToLocation(location);
        }
        // A stored place that is not exactly one of this engine's (another engine's, or text
        // the kit only approximates) is kept until the view leaves where opening put it.
        m_bForeignStoredPlace = false;
        m_foreignPlaceView.clear();
        if (stored) {
            VeskU_GlobalLock lock;
            // The test is a round trip: the resolved location must give back the very string that
            // was stored. If the kit resolves it only to a nearby place, the strings differ and
            // the stored one is protected.
            const bool exact = location && location->getBookmark().str() == offset;
            // Read after the move, because saves compare against where the view ended up. Taken
            // earlier, it would differ from the view's place at once and the first save would
            // replace the stored string.
            dp::ref<dpdoc::Location> here =
                m_pRenderer ? m_pRenderer->getCurrentLocation() : nullptr;
            if (!exact && here) {
                m_bForeignStoredPlace = true;
                m_foreignPlaceView = here->getBookmark().str();
            }
        }
    }
    // Set even when nothing was restored, for instance for a book opened for the first time;
    // otherwise its place could never be saved.
    m_bReadingPositionRestored = true;
}
