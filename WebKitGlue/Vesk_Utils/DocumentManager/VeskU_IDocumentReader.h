// What the document manager and a document's resource callbacks ask of a reader view. The
// reader glue's VeskU_Reader implements it.
#pragma once

#include <string>

class VeskU_AnnotationItem;
class VeskU_BookmarkItem;
class VeskU_Document;

class VeskU_IDocumentReader {
  public:
    virtual ~VeskU_IDocumentReader() = default;

    virtual const std::string& GetReaderId() const = 0;
    virtual void SetPrimary(bool primary) = 0;
    // Writes the reader's reading position and state to the store.
    virtual void PersistProductState() = 0;
    // The book's notes and bookmarks were reloaded from the store.
    virtual void OnStateRefreshed() = 0;
    // A replacement for one of the book's style sheets; empty keeps it.
    virtual std::string OnDocumentCss(const std::string& css) = 0;
    // The user style sheet for pages of the package-guide type; empty for none.
    virtual std::string OnDocumentCustomCss(const std::string& guideType) = 0;
    // The reader's open document, or null.
    virtual VeskU_Document* GetDocument() = 0;
    // A note of the book was added, changed (previous: as it was) or removed; a bookmark was
    // added or removed. Called with the document manager's lock held.
    virtual void OnNoteAdded(const VeskU_AnnotationItem* item,
                             const VeskU_AnnotationItem* previous) = 0;
    virtual void OnNoteModified(const VeskU_AnnotationItem* item,
                                const VeskU_AnnotationItem* previous) = 0;
    virtual void OnNoteRemoved(const VeskU_AnnotationItem* item,
                               const VeskU_AnnotationItem* previous) = 0;
    virtual void OnBookmarkAdded(const VeskU_BookmarkItem* item) = 0;
    virtual void OnBookmarkRemoved(const VeskU_BookmarkItem* item) = 0;
};
