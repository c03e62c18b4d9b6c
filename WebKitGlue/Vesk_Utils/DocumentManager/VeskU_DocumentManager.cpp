/*
 * Keeps one record per open book, keyed by ean, and hands documents to the readers that show it.
 * GetDocument creates or joins a record, the note and bookmark calls work on its lists and tell
 * its readers of changes, and ReleaseDocument drops it with its last reader. m_lock serialises
 * whole operations; m_registryLock guards the record map, the reader sets and the opening fields,
 * and is taken second when both are needed. Changes to the map or reader sets hold both locks, so
 * reading them under either is enough. A marker file on disk betrays a run that ended with a book
 * open.
 */
#include "VeskU_DocumentManager.h"

#include <cassert>
#include <cstring>

#include "ClientAnalytics.h"
#include "File.h"
#include "Logger.h"
#include "VeskP_Paths.h"
#include "VeskU_Document.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_GlueServices.h"

namespace {
const char kGlue[] = "GLUE";
}

VeskU_DocumentManager VeskU_DocumentManager::s_documentManager;

// A reflowable book has a separate document for each reader, and the record owns those still in
// its map.
VeskU_DocumentManager::EPUB_DOC_INFO::~EPUB_DOC_INFO() {
    for (auto& entry : documents) delete entry.second;
}

// The readers of a PDF share one document, so it lives as long as the record and not as long as a
// single reader.
VeskU_DocumentManager::PDF_DOC_INFO::~PDF_DOC_INFO() {
    delete document;
}

// The ean becomes part of the file name unchanged, ean E giving E.txt, which is why _GetDocument
// checks it before a path is formed.
std::string VeskU_DocumentManager::MarkerFilePath(const std::string& ean) {
    return VeskP_PathAppendComponent(VeskU_GetApplicationDataFolderPath(true), ean + ".txt", true);
}

// The manager keeps ownership of the document it returns. The caller must not delete it but gives
// it back through ReleaseDocument with the same ean and reader.
VeskU_Document* VeskU_DocumentManager::GetDocument(const std::string& ean,
                                                   VeskU_IDocumentReader* reader,
                                                   const std::string& password,
                                                   bool rememberPassword, ReturnCode& result) {
    return s_documentManager._GetDocument(ean, reader, password, rememberPassword, result);
}

void VeskU_DocumentManager::ReleaseDocument(const std::string& ean, VeskU_IDocumentReader* reader) {
    s_documentManager._ReleaseDocument(ean, reader);
}

void VeskU_DocumentManager::SetPrimaryReader(bool primary, const std::string& ean,
                                             VeskU_IDocumentReader* reader) {
    s_documentManager._SetPrimaryReader(primary, ean, reader);
}

void VeskU_DocumentManager::SetDocumentDirtyFlag(const std::string& ean, bool dirty) {
    s_documentManager._SetDocumentDirtyFlag(ean, dirty);
}

VeskU_IDocumentReader* VeskU_DocumentManager::GetReaderWithId(const std::string& id) {
    return s_documentManager._GetReaderWithId(id);
}

void VeskU_DocumentManager::GetReadersForEan(const std::string& ean,
                                             std::vector<VeskU_IDocumentReader*>& readers,
                                             bool includeOpening) {
    s_documentManager._GetReadersForEan(ean, readers, includeOpening);
}

void VeskU_DocumentManager::PersistAllProductStates() {
    s_documentManager._PersistAllProductStates();
}

// isPdf decides the static_cast, so it has to agree with the record's real type. The result is a
// copy made while the caller holds m_lock or m_registryLock. It can contain null, because a null
// reader is stored like any other; a null info gives an empty list.
std::vector<VeskU_IDocumentReader*> VeskU_DocumentManager::readersOf(const DOC_INFO* info) {
    std::vector<VeskU_IDocumentReader*> readers;
    if (!info)
        return readers;
    if (info->isPdf) {
        const auto* pdf = static_cast<const PDF_DOC_INFO*>(info);
        readers.assign(pdf->readers.begin(), pdf->readers.end());
    } else {
        for (const auto& entry : static_cast<const EPUB_DOC_INFO*>(info)->documents)
            readers.push_back(entry.first);
    }
    return readers;
}

// There are four ways through: a first open builds the record, a PDF already open gains a reader,
// a reflowable book returns the document this reader holds, or it creates another for a new
// reader. m_lock is held from the lookup to the end, so two threads cannot both build a record for
// one ean.
VeskU_Document* VeskU_DocumentManager::_GetDocument(const std::string& ean,
                                                    VeskU_IDocumentReader* reader,
                                                    const std::string& password,
                                                    bool rememberPassword, ReturnCode& result) {
    // The EAN names the marker and the extras file: a bad one forms no path at all.
    if (!VeskU_IsSafeEan(ean, "VeskU_DocumentManager::_GetDocument")) {
        result = ReturnCode(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
        return nullptr;
    }
    QZUtil::AutoScopedCriticalSection lock(lockForOperation());
    auto found = m_docInfos.find(ean);
    if (found == m_docInfos.end()) {
        const std::string marker = MarkerFilePath(ean);
        // A marker without a record refuses this open with the retry code. If m_ownMarkers lacks
        // the ean, an earlier run left the file: E.txt is renamed E.txt.crashed, so the next call
        // finds no marker and goes on to open the book. A marker written by this process stays
        // where it is.
        if (QZUtil::File::exists(marker.c_str())) {
            result = ReturnCode(kReturnCode_GenericErrorExceptionPleaseRetry, __FILE__, __LINE__);
            if (!m_ownMarkers.count(ean)) {
                // The process that wrote it ended with the book open. Kept aside for whoever
                // looks into that, so that the retry this answer asks for opens the book.
                const std::string aside = marker + ".crashed";
                const bool moved = QZUtil::File::moveFile(marker.c_str(), aside.c_str());
                QZ_LOG(kGlue, QZUtil::kLogLevel_Error,
                       "EAN %s was open when an earlier run ended; its marker %s %s", ean.c_str(),
                       moved ? "was moved to" : "could not be moved to", aside.c_str());
            }
            return nullptr;
        }
        // Written before the document is created, so a crash during creation leaves it behind as
        // well. The entry in m_ownMarkers tells it apart from one left by an earlier run.
        VeskU_WriteTextFile(marker, ean);
        m_ownMarkers.insert(ean);
        {
            // Lets _GetReadersForEan name this reader while its document is still being created
            // and no record exists. The registry lock is dropped again before CreateFromEan, so
            // reader lookups do not wait for the whole open.
            QZUtil::AutoScopedCriticalSection registry(m_registryLock);
            m_openingEan = ean;
            m_openingReader = reader;
        }
        VeskU_Document* document = VeskU_Document::CreateFromEan(
            ean, std::string(), password, rememberPassword, false, false, result);
        // Both are tested, so neither a document that comes with a failing code nor a missing one
        // that comes with a good code gets a record.
        if (result == kReturnCode_OK && document) {
            DOC_INFO* info;
            if (document->IsReflowable()) {
                auto* epub = new EPUB_DOC_INFO;
                epub->documents[reader] = document;
                info = epub;
            } else {
                auto* pdf = new PDF_DOC_INFO;
                pdf->document = document;
                pdf->readers.insert(reader);
                info = pdf;
            }
            {
                // The record already has its document and reader when it enters the map, so a
                // thread that holds just the registry lock does not see it half built.
                QZUtil::AutoScopedCriticalSection registry(m_registryLock);
                m_docInfos[ean] = info;
            }
            // The database is read outside the registry lock, so reader lookups can go on
            // meanwhile; m_lock still keeps other operations away from the lists.
            LoadState(info, document);
        } else {
            // Undoes the steps above. The document can be null here, which delete accepts. With
            // the marker gone from disk and from m_ownMarkers, another attempt starts as a first
            // open again instead of being refused.
            delete document;
            document = nullptr;
            QZUtil::File::deleteFile(marker.c_str());
            m_ownMarkers.erase(ean);
        }
        // Cleared after success and failure alike, and not before the record is in the map, so a
        // lookup that includes opening readers has no gap in which it misses this one.
        QZUtil::AutoScopedCriticalSection registry(m_registryLock);
        m_openingEan.clear();
        m_openingReader = nullptr;
        return document;
    }

    DOC_INFO* info = found->second;
    if (info->isPdf) {
        auto* pdf = static_cast<PDF_DOC_INFO*>(info);
        {
            QZUtil::AutoScopedCriticalSection registry(m_registryLock);
            pdf->readers.insert(reader);
        }
        result = ReturnCode(kReturnCode_OK, __FILE__, __LINE__);
        // A flag set through _SetDocumentDirtyFlag takes effect here. LoadState does not empty the
        // lists itself, so that comes first. The lists belong to the record, so readers already
        // attached get the reloaded ones too.
        if (info->isDirty) {
            info->notes.Clear();
            info->bookmarks.Clear();
            LoadState(info, pdf->document);
        }
        return pdf->document;
    }
    auto* epub = static_cast<EPUB_DOC_INFO*>(info);
    auto held = epub->documents.find(reader);
    if (held != epub->documents.end()) {
        // A reader that asks again keeps the document it holds (replacing it would leave the
        // reader with a dangling or leaked one).
        result = ReturnCode(kReturnCode_OK, __FILE__, __LINE__);
        return held->second;
    }
    VeskU_Document* document = VeskU_Document::CreateFromEan(
        ean, std::string(), password, rememberPassword, false, false, result);
    if (!document)
        return nullptr;
    {
        QZUtil::AutoScopedCriticalSection registry(m_registryLock);
        epub->documents[reader] = document;
    }
    // A further document of the same book uses the record's lists as they are; the database is
    // read again just when they were marked dirty.
    if (info->isDirty) {
        info->notes.Clear();
        info->bookmarks.Clear();
        LoadState(info, document);
    }
    return document;
}

// Operations that need m_lock get it through here, so the check on lock order runs before they can
// block. With NDEBUG defined the assert disappears and the method just returns the lock.
QZUtil::CriticalSection& VeskU_DocumentManager::lockForOperation() {
    // The kit's callbacks run under g_globalCS; taking the manager's lock there could deadlock
    // against a thread that holds it and waits for the kit.
    assert(!VeskU_HoldsGlobalLock() && "the document manager's lock is taken before g_globalCS");
    return m_lock;
}

// Fills the lists of a new or just cleared record; the caller holds m_lock. The dirty flag is
// reset here so that no caller can reload and forget it, which would cause the same read again on
// a later open.
void VeskU_DocumentManager::LoadState(DOC_INFO* info, VeskU_Document* document) {
    info->notes.RetrieveFromDatabase(document);
    info->bookmarks.RetrieveFromDatabase(document);
    info->isDirty = false;
}

// Looks up by the document's ean, so the document must still be alive, and another document of the
// same book leads to the same record. The caller holds m_lock or m_registryLock. Null gives null,
// which lets the public calls pass their argument straight in.
VeskU_DocumentManager::DOC_INFO* VeskU_DocumentManager::recordOf(VeskU_Document* document) {
    if (!document)
        return nullptr;
    auto found = m_docInfos.find(document->GetEan());
    return found == m_docInfos.end() ? nullptr : found->second;
}

// Searches by address and never calls into the document, unlike recordOf. The price is a walk over
// the records and, for reflowable books, over each reader's document. The caller must hold a lock
// that keeps the map still.
VeskU_DocumentManager::DOC_INFO* VeskU_DocumentManager::recordHolding(
    const VeskU_Document* document) const {
    if (!document)
        return nullptr;
    for (const auto& entry : m_docInfos) {
        DOC_INFO* info = entry.second;
        if (info->isPdf) {
            if (static_cast<const PDF_DOC_INFO*>(info)->document == document)
                return info;
            continue;
        }
        for (const auto& held : static_cast<const EPUB_DOC_INFO*>(info)->documents) {
            if (held.second == document)
                return info;
        }
    }
    return nullptr;
}

// Callers hold m_lock but not the registry lock, so a callback can still look up readers. The loop
// runs over the copy from readersOf, not over the record's own container.
template <typename Call>
void VeskU_DocumentManager::tellReaders(const DOC_INFO* info, Call call) {
    for (VeskU_IDocumentReader* reader : readersOf(info)) {
        if (reader)
            call(reader);
    }
}

// The caller holds m_lock. The record leaves the map under the registry lock and is deleted after
// that lock is released, so lookups neither find a dying record nor wait for its document to
// close. The marker goes last: if the process ends during the delete, the file is still there for
// the next run to find.
void VeskU_DocumentManager::removeRecord(const std::string& ean) {
    DOC_INFO* info = nullptr;
    {
        QZUtil::AutoScopedCriticalSection registry(m_registryLock);
        auto found = m_docInfos.find(ean);
        if (found == m_docInfos.end())
            return;
        info = found->second;
        m_docInfos.erase(found);
    }
    delete info;
    const std::string marker = MarkerFilePath(ean);
    if (QZUtil::File::exists(marker.c_str()))
        QZUtil::File::deleteFile(marker.c_str());
    m_ownMarkers.erase(ean);
}

// For a PDF just the reader is removed, and the shared document goes with the record. For a
// reflowable book the reader's own document is deleted at once. With readers A and B, releasing A
// keeps the record and releasing B then removes it. An unknown ean changes nothing, and neither
// does a reader that is not registered.
void VeskU_DocumentManager::_ReleaseDocument(const std::string& ean,
                                             VeskU_IDocumentReader* reader) {
    QZUtil::AutoScopedCriticalSection lock(lockForOperation());
    auto found = m_docInfos.find(ean);
    if (found == m_docInfos.end())
        return;
    DOC_INFO* info = found->second;
    bool empty;
    if (info->isPdf) {
        auto* pdf = static_cast<PDF_DOC_INFO*>(info);
        QZUtil::AutoScopedCriticalSection registry(m_registryLock);
        pdf->readers.erase(reader);
        empty = pdf->readers.empty();
    } else {
        auto* epub = static_cast<EPUB_DOC_INFO*>(info);
        VeskU_Document* document = nullptr;
        {
            // The entry is taken out under the lock and its document deleted after it, so the
            // registry is not blocked while the document closes.
            QZUtil::AutoScopedCriticalSection registry(m_registryLock);
            auto entry = epub->documents.find(reader);
            if (entry != epub->documents.end()) {
                document = entry->second;
                epub->documents.erase(entry);
            }
            empty = epub->documents.empty();
        }
        delete document;
    }
    if (empty)
        removeRecord(ean);
}

void VeskU_DocumentManager::_SetPrimaryReader(bool primary, const std::string& ean,
                                              VeskU_IDocumentReader* reader) {
    QZUtil::AutoScopedCriticalSection lock(lockForOperation());
    auto found = m_docInfos.find(ean);
    if (found == m_docInfos.end())
        return;
    // Making one reader primary demotes the others, while withdrawing the role touches just the
    // reader named. With A, B and C attached, true for B sends false, true, false; false for B
    // sends one call, to B.
    for (VeskU_IDocumentReader* each : readersOf(found->second)) {
        if (!each)
            continue;
        if (each == reader) {
            each->SetPrimary(primary);
        } else if (primary) {
            each->SetPrimary(false);
        }
    }
}

// Marks the lists as stale without reading anything. The reload waits for a later _GetDocument
// that joins a reader to the record, or for RefreshDocumentState; an ean that is not open is
// ignored.
void VeskU_DocumentManager::_SetDocumentDirtyFlag(const std::string& ean, bool dirty) {
    QZUtil::AutoScopedCriticalSection lock(lockForOperation());
    auto found = m_docInfos.find(ean);
    if (found != m_docInfos.end())
        found->second->isDirty = dirty;
}

// Takes a snapshot under the registry lock, so callers can run reader methods after the lock is
// released. It does without m_lock and so does not wait for an open or a database read in
// progress.
std::vector<VeskU_IDocumentReader*> VeskU_DocumentManager::allReaders() {
    std::vector<VeskU_IDocumentReader*> readers;
    QZUtil::AutoScopedCriticalSection registry(m_registryLock);
    for (const auto& entry : m_docInfos) {
        std::vector<VeskU_IDocumentReader*> some = readersOf(entry.second);
        readers.insert(readers.end(), some.begin(), some.end());
    }
    return readers;
}

VeskU_IDocumentReader* VeskU_DocumentManager::_GetReaderWithId(const std::string& id) {
    for (VeskU_IDocumentReader* reader : allReaders()) {
        if (reader && reader->GetReaderId() == id)
            return reader;
    }
    return nullptr;
}

// Appends to readers and leaves what is already there. It needs just the registry lock, so it can
// answer while another thread is inside _GetDocument creating the document.
void VeskU_DocumentManager::_GetReadersForEan(const std::string& ean,
                                              std::vector<VeskU_IDocumentReader*>& readers,
                                              bool includeOpening) {
    QZUtil::AutoScopedCriticalSection registry(m_registryLock);
    auto found = m_docInfos.find(ean);
    if (found != m_docInfos.end()) {
        std::vector<VeskU_IDocumentReader*> some = readersOf(found->second);
        readers.insert(readers.end(), some.begin(), some.end());
    }
    // m_openingEan is empty when nothing is being opened, so without the test for an empty ean
    // such a call would match it and add a null reader.
    if (includeOpening && !ean.empty() && m_openingEan == ean)
        readers.push_back(m_openingReader);
}

void VeskU_DocumentManager::_PersistAllProductStates() {
    for (VeskU_IDocumentReader* reader : allReaders()) {
        if (reader)
            reader->PersistProductState();
    }
}

// Rereads the lists under m_lock but tells the readers with no lock held, so OnStateRefreshed can
// call back into the manager or take other locks without breaking the lock order.
void VeskU_DocumentManager::RefreshDocumentState(VeskU_Document* document) {
    VeskU_DocumentManager& self = s_documentManager;
    DOC_INFO* info;
    {
        QZUtil::AutoScopedCriticalSection lock(self.lockForOperation());
        info = self.recordOf(document);
        if (!info)
            return;
        info->notes.Clear();
        info->bookmarks.Clear();
        self.LoadState(info, document);
    }
    std::vector<VeskU_IDocumentReader*> readers;
    {
        // The record is looked up again because m_lock was released in between: another thread may
        // have removed it, and info could then point to freed memory. If it is gone, readersOf
        // receives null and nobody is told.
        QZUtil::AutoScopedCriticalSection registry(self.m_registryLock);
        readers = readersOf(self.recordOf(document));
    }
    for (VeskU_IDocumentReader* reader : readers) {
        if (reader)
            reader->OnStateRefreshed();
    }
}

// Gives 0 for a null document or a book that is not open. The lock is released on return, so the
// count can be out of date by the time an index based on it is used.
int VeskU_DocumentManager::GetNoteCountForDocument(VeskU_Document* document) {
    VeskU_DocumentManager& self = s_documentManager;
    QZUtil::AutoScopedCriticalSection lock(self.lockForOperation());
    DOC_INFO* info = self.recordOf(document);
    return info ? info->notes.Count() : 0;
}

// Avoids m_lock, so it does not wait behind a long operation on another thread. The result is
// false when no record holds the document, and out is then not written.
bool VeskU_DocumentManager::GetNoteForDocument(VeskU_Document* document, int index,
                                               VeskU_AnnotationItem& out) {
    VeskU_DocumentManager& self = s_documentManager;
    std::shared_ptr<VeskU_AnnotationCollection> notes;
    {
        // The shared pointer is copied while the record is certain to exist. It keeps the
        // collection alive for the read below even if the record is deleted as soon as this lock
        // is released.
        QZUtil::AutoScopedCriticalSection registry(self.m_registryLock);
        const DOC_INFO* info = self.recordHolding(document);
        if (info)
            notes = info->heldNotes;
    }
    return notes && notes->GetAtPosition(index, out);
}

bool VeskU_DocumentManager::FindNoteForDocument(VeskU_Document* document, const std::string& id,
                                                VeskU_AnnotationItem& out) {
    VeskU_DocumentManager& self = s_documentManager;
    QZUtil::AutoScopedCriticalSection lock(self.lockForOperation());
    DOC_INFO* info = self.recordOf(document);
    return info && info->notes.Find(id, out);
}

// When the document is null or its book is not open, out is left as the caller passed it, so an
// unchanged vector does not show whether a record was found.
void VeskU_DocumentManager::CopyNotesForDocument(VeskU_Document* document,
                                                 std::vector<VeskU_AnnotationItem>& out) {
    VeskU_DocumentManager& self = s_documentManager;
    QZUtil::AutoScopedCriticalSection lock(self.lockForOperation());
    DOC_INFO* info = self.recordOf(document);
    if (info)
        info->notes.Copy(out);
}

// The helper runs with m_lock held for the whole walk, so the time it takes holds up other
// operations that need the lock.
void VeskU_DocumentManager::IterateNotesForDocument(VeskU_Document* document,
                                                    VeskU_INotesIteratorHelper* helper) {
    VeskU_DocumentManager& self = s_documentManager;
    QZUtil::AutoScopedCriticalSection lock(self.lockForOperation());
    DOC_INFO* info = self.recordOf(document);
    if (info)
        info->notes.Iterate(helper);
}

void VeskU_DocumentManager::FindAllNoteAuthorsForDocument(VeskU_Document* document,
                                                          std::set<std::string>& authors) {
    VeskU_DocumentManager& self = s_documentManager;
    QZUtil::AutoScopedCriticalSection lock(self.lockForOperation());
    DOC_INFO* info = self.recordOf(document);
    if (info)
        info->notes.FindAllAuthors(authors);
}

bool VeskU_DocumentManager::AddNoteToDocument(VeskU_Document* document,
                                              const dp::ref<dpdoc::Location>& start,
                                              const dp::ref<dpdoc::Location>& end,
                                              VeskU_AnnotationItem& item) {
    VeskU_DocumentManager& self = s_documentManager;
    QZUtil::AutoScopedCriticalSection lock(self.lockForOperation());
    DOC_INFO* info = self.recordOf(document);
    // The order of the tests matters: a non-null info means that document is non-null as well, so
    // GetEan can be called on it. When the add fails, readers are not told and nothing is logged.
    if (!info || !info->notes.AddOrdered(document, start, end, item, document->GetEan()))
        return false;
    // Sent after the list has the note, so a reader that responds by asking for the notes finds it
    // there.
    self.tellReaders(
        info, [&item](VeskU_IDocumentReader* reader) { reader->OnNoteAdded(&item, nullptr); });
    // Just the length of the highlighted text goes into the report, not the text itself.
    const std::string highlighted = item.getValue("qz_highlightedText").getString();
    QZClient_Analytics::LogErrorAndSendAnalytics(
        kGlue, QZUtil::kLogLevel_Succ, kGlue, "VeskU_DocumentManager::_AddNoteToDocument", __FILE__,
        __LINE__, __func__, "Added note of style \"%s\" covering %d chars of text (%s)",
        item.getStyle().c_str(), static_cast<int>(highlighted.size()), document->GetEan().c_str());
    return true;
}

// previous is not filled in here: the caller must set it to the note's old state before the call,
// as it is passed on to the readers unchanged. They are told after the list has been updated, and
// not at all if the update fails.
bool VeskU_DocumentManager::ModifyNoteForDocument(VeskU_Document* document,
                                                  VeskU_AnnotationItem& modified,
                                                  VeskU_AnnotationItem& previous) {
    VeskU_DocumentManager& self = s_documentManager;
    QZUtil::AutoScopedCriticalSection lock(self.lockForOperation());
    DOC_INFO* info = self.recordOf(document);
    if (!info || !info->notes.Update(document, modified))
        return false;
    self.tellReaders(
        info, [&](VeskU_IDocumentReader* reader) { reader->OnNoteModified(&modified, &previous); });
    return true;
}

bool VeskU_DocumentManager::RemoveNoteFromDocument(VeskU_Document* document,
                                                   const std::string& id) {
    VeskU_DocumentManager& self = s_documentManager;
    QZUtil::AutoScopedCriticalSection lock(self.lockForOperation());
    DOC_INFO* info = self.recordOf(document);
    // Remove hands the deleted note back in this local, since the readers can no longer find it in
    // the list. The pointer they receive is good just for the length of the callback; a reader
    // that needs the note later has to copy it.
    VeskU_AnnotationItem removed;
    if (!info || !info->notes.Remove(document, id, removed))
        return false;
    self.tellReaders(info, [&removed](VeskU_IDocumentReader* reader) {
        reader->OnNoteRemoved(&removed, nullptr);
    });
    return true;
}

void VeskU_DocumentManager::CopyBookmarksForDocument(VeskU_Document* document,
                                                     std::vector<VeskU_BookmarkItem>& out) {
    VeskU_DocumentManager& self = s_documentManager;
    QZUtil::AutoScopedCriticalSection lock(self.lockForOperation());
    DOC_INFO* info = self.recordOf(document);
    if (info)
        info->bookmarks.Copy(out);
}

// Answers false without telling anybody when the document is null or its book has no record, as
// there is no list to hold the bookmark.
bool VeskU_DocumentManager::AddBookmarkToDocument(VeskU_Document* document,
                                                  const dp::ref<dpdoc::Location>& location,
                                                  VeskU_BookmarkItem& item) {
    VeskU_DocumentManager& self = s_documentManager;
    QZUtil::AutoScopedCriticalSection lock(self.lockForOperation());
    DOC_INFO* info = self.recordOf(document);
    if (!info)
        return false;
    const bool added = info->bookmarks.AddOrdered(document, location, item, true);
    self.tellReaders(info,
                     [&item](VeskU_IDocumentReader* reader) { reader->OnBookmarkAdded(&item); });
    return added;
}

bool VeskU_DocumentManager::RemoveBookmarkFromDocument(VeskU_Document* document,
                                                       const std::string& id) {
    VeskU_DocumentManager& self = s_documentManager;
    QZUtil::AutoScopedCriticalSection lock(self.lockForOperation());
    DOC_INFO* info = self.recordOf(document);
    // Lives until the readers have been told, as with a removed note, so OnBookmarkRemoved must
    // not keep the pointer.
    VeskU_BookmarkItem removed;
    if (!info || !info->bookmarks.Remove(document, id, removed))
        return false;
    self.tellReaders(
        info, [&removed](VeskU_IDocumentReader* reader) { reader->OnBookmarkRemoved(&removed); });
    return true;
}

// Matches by position and text instead of by id, for an item that may not carry the id of the
// stored note. On success the whole item is replaced by the stored one; otherwise it stays as it
// was.
bool VeskU_DocumentManager::GetUpdateAnnotationFromOpenDocument(const std::string& ean,
                                                                VeskU_AnnotationItem& item) {
    VeskU_DocumentManager& self = s_documentManager;
    QZUtil::AutoScopedCriticalSection lock(self.lockForOperation());
    auto found = self.m_docInfos.find(ean);
    if (found == self.m_docInfos.end())
        return false;
    std::vector<VeskU_AnnotationItem> notes;
    found->second->notes.Copy(notes);
    const std::string start = item.getStartOffset();
    const std::string end = item.getEndOffset();
    const std::string text = item.getNote();
    // Start, end and text must all be equal, and the first such note wins. A note over the same
    // range with the text "b" does not match an item whose text is "a".
    for (const VeskU_AnnotationItem& note : notes) {
        if (note.getStartOffset() == start && note.getEndOffset() == end &&
            note.getNote() == text) {
            item = note;
            return true;
        }
    }
    return false;
}
