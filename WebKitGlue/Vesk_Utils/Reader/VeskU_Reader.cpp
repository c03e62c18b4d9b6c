// The view's life cycle: construction, opening by EAN or path, the host's provider, closing and
// destruction; and the parts of later topics that this much of the view already calls.
#include "VeskU_Reader.h"

#include "VeskP_Desktop.h"
#include "VeskP_IPlatformProvider.h"
#include "VeskP_Speech.h"
#include "VeskU_Document.h"
#include "VeskU_DocumentManager.h"
#include "VeskU_Files.h"
#include "VeskU_GlueGlobals.h"

namespace {
// The kit's identifier of the renderer-client interface.
const int kRendererClientInterfaceID = 21;
}  // namespace

// Only stores its arguments; no book or renderer exists until OpenProduct or OpenFile runs. The
// author filter starts with one default-made string, not as an empty list.
VeskU_Reader::VeskU_Reader(VeskU_ISurfaceProxy* surfaceProxy, const std::string& readerId,
                           const std::string& ean, bool isPrimary, const std::string& password,
                           bool rememberPassword, bool offscreen)
    : m_strReaderId(readerId),
      m_strEan(ean),
      m_pSurfaceProxy(surfaceProxy),
      m_bPrimary(isPrimary),
      m_strPassword(password),
      m_bRememberPassword(rememberPassword),
      m_bOffscreen(offscreen),
      m_authorFilter(1) {
    if (!offscreen)
        VeskU_DeleteDeadFiles();
}

VeskU_Reader::~VeskU_Reader() {
    // The member is nulled before Release, so a call coming back into the view during Release
    // finds no provider.
    if (m_pReaderProvider) {
        VeskUI_IReaderProvider* provider = m_pReaderProvider;
        m_pReaderProvider = nullptr;
        provider->Release();
    }
    VeskP_ReleaseSpeaker(m_pSpeaker);
    m_pSpeaker = nullptr;
    CancelOperation(&m_doubleClickMenuOperation);
    // Work still scheduled would run on a destroyed view.
    endAllOperations();
    if (!m_bOffscreen)
        VeskU_DeleteDeadFiles();
    for (auto& custom : m_customCursors) VeskP_DestroyCursor(custom.second);
    m_customCursors.clear();
    // Kit locations go under the kit lock, before the renderer's book may go.
    VeskU_GlobalLock lock;
    // The lock ends with this body, before the members' own destructors run, so the kit locations
    // have to be let go here.
    ReleaseLocationObjects();
}

int VeskU_Reader::getInterfaceID() {
    return kRendererClientInterfaceID;
}

void* VeskU_Reader::getOptionalInterface(const char*) {
    return nullptr;
}

// Needs the renderer too: after OpenFile with createRenderer false the book is there, yet this
// stays false.
bool VeskU_Reader::loaded() const {
    return m_pDocument && m_pDocument->IsLoaded() && m_pRenderer;
}

bool VeskU_Reader::AreBookAndReaderOpen() const {
    return loaded();
}

bool VeskU_Reader::IsReflowable() const {
    return m_pDocument && m_pDocument->IsReflowable();
}

// An off-screen view makes its own document, an on-screen one gets a shared one from the manager;
// without a document, result keeps what that call wrote. The stylesheet reaches only the
// off-screen branch. A failure ends in CloseReader, which also empties m_strEan, so the same view
// cannot simply try again.
ReturnCode VeskU_Reader::OpenProduct(const std::string& documentStylesheet) {
    ReturnCode result(kReturnCode_OK, "", 0);
    if (m_bOffscreen) {
        m_pDocument = VeskU_Document::CreateFromEan(m_strEan, documentStylesheet, m_strPassword,
                                                    m_bRememberPassword, true, false, result);
        if (m_pDocument) {
            CreateRenderer();
            // CreateRenderer returns nothing, so loaded() is what shows whether it worked.
            result = loaded() ? ReturnCode(kReturnCode_OK, "", 0)
                              : ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
        }
    } else {
        m_pDocument = VeskU_DocumentManager::GetDocument(m_strEan, this, m_strPassword,
                                                         m_bRememberPassword, result);
        if (m_pDocument) {
            VeskU_DocumentManager::SetPrimaryReader(m_bPrimary, m_strEan, this);
            CreateRenderer();
            RefreshNotesOnCurrentPage();
            RetrieveReadingInformationFromDatabase();
            result = loaded() ? ReturnCode(kReturnCode_OK, "", 0)
                              : ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
        }
    }
    if (result != kReturnCode_OK)
        CloseReader();
    return result;
}

// The document belongs to this view alone. An on-screen view opening a path must have an empty
// EAN, because CloseReader chooses between deleting and handing back to the manager by it.
ReturnCode VeskU_Reader::OpenFile(const std::string& path, bool createRenderer) {
    ReturnCode result(kReturnCode_OK, "", 0);
    m_pDocument = VeskU_Document::CreateFromPath(path, m_bOffscreen, result);
    if (!m_pDocument) {
        result = ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    } else if (createRenderer) {
        CreateRenderer();
        result = loaded() ? ReturnCode(kReturnCode_OK, "", 0)
                          : ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    }
    if (result != kReturnCode_OK)
        CloseReader();
    return result;
}

ReturnCode VeskU_Reader::CreateJsReaderAndOpenProduct() {
    ReturnCode result(kReturnCode_OK, "", 0);
    m_pReaderProvider = VeskUI_CreateReaderProvider(this);
    if (!m_pReaderProvider)
        return result;
    result = OpenProduct(std::string());
    // The provider hears of failures as well. By then CloseReader has run and the view was never
    // loaded, so OnReaderClosing was not sent to it.
    if (m_pReaderProvider)
        m_pReaderProvider->OnProductOpened(result);
    return result;
}

void VeskU_Reader::OnStateRefreshed() {
    if (!loaded())
        return;
    m_bFindAllBoxesDirty = true;
    MouseSelectionClear();
    ClearNoteResizeParameters();
    // Reset before the reading information is fetched again below; off-screen views stop after the
    // resets.
    m_bReadingPositionRestored = false;
    if (!m_bOffscreen) {
        RetrieveReadingInformationFromDatabase();
        RefreshNotesOnCurrentPage();
    }
}

void VeskU_Reader::releaseRenderer() {
    if (!m_pRenderer)
        return;
    VeskU_GlobalLock lock;
    m_pRenderer->release();
    m_pRenderer = nullptr;
}

// The order matters: the provider is told while the book is still open, the reading information is
// saved while EAN and document exist, and kit locations go before renderer and document. A second
// call finds no EAN or document to save or release, but still tells the surface proxy.
void VeskU_Reader::CloseReader() {
    if (loaded() && m_pReaderProvider)
        m_pReaderProvider->OnReaderClosing();
    if (!m_strEan.empty())
        SaveReadingInformationToDatabase();
    {
        // The inner block gives the lock back before the surface proxy is called.
        VeskU_GlobalLock lock;
        ReleaseLocationObjects();
    }
    if (m_pSurfaceProxy)
        m_pSurfaceProxy->OnReaderClosing();
    releaseRenderer();
    if (m_pDocument) {
        // The same split as at opening: a shared document goes back to the manager, outside the
        // kit lock, while a private one is deleted under it. An off-screen view with an EAN
        // therefore still deletes.
        if (!m_strEan.empty() && !m_bOffscreen) {
            VeskU_DocumentManager::ReleaseDocument(m_strEan, this);
        } else {
            VeskU_GlobalLock lock;
            delete m_pDocument;
        }
        m_pDocument = nullptr;
    }
    m_navigationHistory.clear();
    m_currentHistoryIndex = 0;
    m_noteBoxes.clear();
    m_notesCopy.clear();
    m_bookmarksCopy.clear();
    // Cleared only now, since saving and ReleaseDocument above need it.
    m_strEan.clear();
    m_bReadingPositionRestored = false;
    m_bForeignStoredPlace = false;
    m_foreignPlaceView.clear();
    // Work scheduled for this opening must not run on the next one, or on no book.
    endAllOperations();
}

// The caller must hold the kit lock, as CloseReader and the destructor do. The surface cache is
// emptied too because its keys are kit locations.
void VeskU_Reader::ReleaseLocationObjects() {
    m_findParameters.ClearLastFindPositions();
    m_findParameters.m_bParametersChanged = true;
    FindSelectionClear();
    m_surfaceCache.Clear();
    ResetSpeechIteratorState();
    // Under the kit lock while the view closes: nothing is redrawn.
    clearSelectionState();
}

// ---- members of the next views' parts (find, read-aloud) ----

void VeskU_Reader::FindSelectionClear() {
    m_findSelectionStarts.clear();
    m_findSelectionEnds.clear();
    m_findSelectionBoxes.clear();
}

// Also drops the find-all dirty mark, which FindSelectionClear alone leaves as it was.
void VeskU_Reader::ResetFindSelection() {
    FindSelectionClear();
    m_bFindAllBoxesDirty = false;
}

void VeskU_Reader::FindAll() {}

void VeskU_Reader::GetFindBoundingBoxes(std::vector<VeskU_BoundingBox>& boxes) {
    // Replaces the caller's boxes, unlike GetBoundingBoxes, which appends for a range of kit
    // locations.
    boxes = m_findSelectionBoxes;
}

void VeskU_Reader::UpdateFindHighlightBoundingBoxes() {}

// Sentences hold kit locations as well, so both stacks are emptied along with the position
// references. The speaker is not touched; the destructor releases it.
void VeskU_Reader::ResetSpeechIteratorState() {
    m_currentSentence.clear();
    while (!m_previousSentences.empty()) m_previousSentences.pop();
    while (!m_nextSentences.empty()) m_nextSentences.pop();
    m_pSpeechStart = nullptr;
    m_pSpeechEnd = nullptr;
    m_pSentenceStart = nullptr;
    m_pSentenceEnd = nullptr;
    m_pSpeechPosition = nullptr;
    m_pSpokenWordEnd = nullptr;
    // A raw pointer, so it is released by hand. Nulling it keeps the destructor's later pass from
    // releasing it again after CloseReader.
    if (m_pContentIterator) {
        m_pContentIterator->release();
        m_pContentIterator = nullptr;
    }
}
