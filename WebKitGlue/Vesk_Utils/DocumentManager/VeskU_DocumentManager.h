// The process-wide registry of the books open for reading. Each reader of a book by its EAN gets
// its document here and gives it back here: a reflowable (EPUB) book gets one document per
// reader, a fixed-layout (PDF) book one document that its readers share. While an EAN is open
// its OpenDocumentMarkerFile ("<EAN>.txt" in the application-data folder) exists; a marker left
// by an earlier process means that process ended with the book open.
//
// Every operation is static and works on the one instance. Lock order: the manager's lock,
// then g_globalCS; nothing takes the manager's lock while holding g_globalCS. The lookups
// (GetReaderWithId, GetReadersForEan, PersistAllProductStates, GetNoteForDocument) take no lock
// but the registry's own and may run on any thread; a reader they hand out or call must stay alive
// meanwhile (its owner releases it here before destroying it, on the thread that owns it).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CriticalSection.h"
#include "Kit.h"
#include "ReturnCode.h"
#include "VeskU_AnnotationCollection.h"
#include "VeskU_BookmarkCollection.h"
#include "VeskU_IDocumentReader.h"

class VeskU_Document;

class VeskU_DocumentManager {
  public:
    struct DOC_INFO {
        explicit DOC_INFO(bool pdf) : isPdf(pdf) {}
        virtual ~DOC_INFO() = default;
        DOC_INFO(const DOC_INFO&) = delete;
        DOC_INFO& operator=(const DOC_INFO&) = delete;
        bool isPdf;
        bool isDirty = false;
        // Held by reference count, so that a reader of a note outside the manager's lock keeps
        // the collection alive while the record is removed on another thread.
        const std::shared_ptr<VeskU_AnnotationCollection> heldNotes =
            std::make_shared<VeskU_AnnotationCollection>();
        VeskU_AnnotationCollection& notes = *heldNotes;
        VeskU_BookmarkCollection bookmarks;
    };
    struct EPUB_DOC_INFO : DOC_INFO {
        EPUB_DOC_INFO() : DOC_INFO(false) {}
        ~EPUB_DOC_INFO() override;
        std::map<VeskU_IDocumentReader*, VeskU_Document*> documents;
    };
    struct PDF_DOC_INFO : DOC_INFO {
        PDF_DOC_INFO() : DOC_INFO(true) {}
        ~PDF_DOC_INFO() override;
        VeskU_Document* document = nullptr;
        std::set<VeskU_IDocumentReader*> readers;
    };

    // The reader's document of the EAN, or null with the reason in result: 1007 for an EAN
    // that cannot name a file, 1020 while a marker of the EAN exists that this process did not
    // write (moved aside, so that the retry opens the book), else the creation's failure.
    static VeskU_Document* GetDocument(const std::string& ean, VeskU_IDocumentReader* reader,
                                       const std::string& password, bool rememberPassword,
                                       ReturnCode& result);
    static void ReleaseDocument(const std::string& ean, VeskU_IDocumentReader* reader);
    // The reader gets the flag; with true every other reader of the EAN becomes not primary.
    static void SetPrimaryReader(bool primary, const std::string& ean,
                                 VeskU_IDocumentReader* reader);
    static void SetDocumentDirtyFlag(const std::string& ean, bool dirty);
    static VeskU_IDocumentReader* GetReaderWithId(const std::string& id);
    // Appends the EAN's readers; with includeOpening also the reader whose first document of
    // the EAN is being made.
    static void GetReadersForEan(const std::string& ean,
                                 std::vector<VeskU_IDocumentReader*>& readers, bool includeOpening);
    static void PersistAllProductStates();
    // Reloads the notes and bookmarks of the document's book and tells its readers.
    static void RefreshDocumentState(VeskU_Document* document);

    // The notes of the document's book; each change is told to every reader of the book.
    static int GetNoteCountForDocument(VeskU_Document* document);
    // Takes no lock but the registry's (kit callbacks call it), and may run while a reader of
    // the book is released on another thread: the record is found by the document's identity
    // (a document the manager no longer holds gives false, and is never touched), and its
    // notes stay alive until the read is done.
    static bool GetNoteForDocument(VeskU_Document* document, int index, VeskU_AnnotationItem& out);
    static bool FindNoteForDocument(VeskU_Document* document, const std::string& id,
                                    VeskU_AnnotationItem& out);
    static void CopyNotesForDocument(VeskU_Document* document,
                                     std::vector<VeskU_AnnotationItem>& out);
    static void IterateNotesForDocument(VeskU_Document* document,
                                        VeskU_INotesIteratorHelper* helper);
    static void FindAllNoteAuthorsForDocument(VeskU_Document* document,
                                              std::set<std::string>& authors);
    static bool AddNoteToDocument(VeskU_Document* document, const dp::ref<dpdoc::Location>& start,
                                  const dp::ref<dpdoc::Location>& end, VeskU_AnnotationItem& item);
    static bool ModifyNoteForDocument(VeskU_Document* document, VeskU_AnnotationItem& modified,
                                      VeskU_AnnotationItem& previous);
    static bool RemoveNoteFromDocument(VeskU_Document* document, const std::string& id);
    // The bookmarks of the document's book.
    static void CopyBookmarksForDocument(VeskU_Document* document,
                                         std::vector<VeskU_BookmarkItem>& out);
    static bool AddBookmarkToDocument(VeskU_Document* document,
                                      const dp::ref<dpdoc::Location>& location,
                                      VeskU_BookmarkItem& item);
    static bool RemoveBookmarkFromDocument(VeskU_Document* document, const std::string& id);
    // Replaces the item by the open book's note with the same ends and text; false when the
    // book is not open or has none.
    static bool GetUpdateAnnotationFromOpenDocument(const std::string& ean,
                                                    VeskU_AnnotationItem& item);

    // The OpenDocumentMarkerFile of an EAN.
    static std::string MarkerFilePath(const std::string& ean);

  private:
    VeskU_DocumentManager() = default;
    ~VeskU_DocumentManager() = default;

    VeskU_Document* _GetDocument(const std::string& ean, VeskU_IDocumentReader* reader,
                                 const std::string& password, bool rememberPassword,
                                 ReturnCode& result);
    void _ReleaseDocument(const std::string& ean, VeskU_IDocumentReader* reader);
    void _SetPrimaryReader(bool primary, const std::string& ean, VeskU_IDocumentReader* reader);
    void _SetDocumentDirtyFlag(const std::string& ean, bool dirty);
    VeskU_IDocumentReader* _GetReaderWithId(const std::string& id);
    void _GetReadersForEan(const std::string& ean, std::vector<VeskU_IDocumentReader*>& readers,
                           bool includeOpening);
    void _PersistAllProductStates();

    void LoadState(DOC_INFO* info, VeskU_Document* document);
    // The record of the document's book, or null. The caller holds m_lock.
    DOC_INFO* recordOf(VeskU_Document* document);
    // The record holding this very document, found without touching it, or null. The caller
    // holds m_registryLock.
    DOC_INFO* recordHolding(const VeskU_Document* document) const;
    // Calls the member on each reader of the record, in the registry's order.
    template <typename Call>
    void tellReaders(const DOC_INFO* info, Call call);
    // Takes m_lock, which nothing may take while it holds g_globalCS (checked in debug builds).
    QZUtil::CriticalSection& lockForOperation();
    void removeRecord(const std::string& ean);
    static std::vector<VeskU_IDocumentReader*> readersOf(const DOC_INFO* info);
    // Every reader of every record, in EAN order.
    std::vector<VeskU_IDocumentReader*> allReaders();

    static VeskU_DocumentManager s_documentManager;

    QZUtil::CriticalSection m_lock;
    // Guards the registry's shape and the opening pair against the lookups that must not take
    // m_lock (they run inside kit callbacks, under g_globalCS). Taken last and held briefly.
    QZUtil::CriticalSection m_registryLock;
    std::map<std::string, DOC_INFO*> m_docInfos;
    std::string m_openingEan;
    VeskU_IDocumentReader* m_openingReader = nullptr;
    // EANs whose marker this process wrote and has not yet removed.
    std::set<std::string> m_ownMarkers;
};
