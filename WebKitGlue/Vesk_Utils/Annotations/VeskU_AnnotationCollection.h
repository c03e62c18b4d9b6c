// The notes and highlights of one open book, in book order by their start. Loaded once from the
// store; new notes are completed (every missing form of their position, their names and text)
// and added to the product; changed notes move to their new place; removed ones are soft-deleted
// in the store too. Store contents are outside input: a note placed by neither of its forms is
// left out, and nothing of it is written.
//
// Lock order: the document manager's lock, then the collection's, then g_globalCS.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "CriticalSection.h"
#include "Kit.h"
#include "VeskU_AnnotationItem.h"

class VeskU_Document;

// Walks the notes: told their number first, then each in order until Item answers false.
class VeskU_INotesIteratorHelper {
  public:
    virtual bool Count(int count) = 0;
    virtual bool Item(int index, const VeskU_AnnotationItem& item) = 0;

  protected:
    ~VeskU_INotesIteratorHelper() = default;
};

class VeskU_AnnotationCollection {
  public:
    VeskU_AnnotationCollection() = default;
    virtual ~VeskU_AnnotationCollection();
    VeskU_AnnotationCollection(const VeskU_AnnotationCollection&) = delete;
    VeskU_AnnotationCollection& operator=(const VeskU_AnnotationCollection&) = delete;

    // Loads the book's notes once; true when it ran, false when they were loaded already.
    bool RetrieveFromDatabase(VeskU_Document* document);
    // Completes the note and places it before the first note starting at or after it; with an
    // EAN it is also added to the product. False for a missing location.
    bool AddOrdered(VeskU_Document* document, const dp::ref<dpdoc::Location>& start,
                    const dp::ref<dpdoc::Location>& end, VeskU_AnnotationItem& item,
                    const std::string& ean);
    // Replaces the note of the same identifier and moves it to its new place.
    bool Update(VeskU_Document* document, VeskU_AnnotationItem& item);
    // Removes the note (known to the store) and copies it out; soft-deletes the stored one.
    bool Remove(VeskU_Document* document, const std::string& id, VeskU_AnnotationItem& removed);
    bool Find(const std::string& id, VeskU_AnnotationItem& out);
    bool GetAtPosition(int index, VeskU_AnnotationItem& out);
    // No lock: the document manager calls it under its own.
    void Copy(std::vector<VeskU_AnnotationItem>& out);
    void Clear();
    void Iterate(VeskU_INotesIteratorHelper* helper);
    void FindAllAuthors(std::set<std::string>& authors);
    int Count();

  private:
    int _FindNewInsertionIndex(VeskU_Document* document, const dp::ref<dpdoc::Location>& location);
    bool _InsertInVector(VeskU_AnnotationItem& item, const dp::ref<dpdoc::Location>& start);
    // Fills what is missing (everything with force). With keepForeign, another engine's
    // location strings and position-data string are kept even when forced.
    void _UpdateItemData(VeskU_Document* document, const dp::ref<dpdoc::Location>& start,
                         const dp::ref<dpdoc::Location>& end, VeskU_AnnotationItem& item,
                         bool force, bool keepForeign);
    void _FixIndices();
    int indexOf(const std::string& id) const;

    std::vector<VeskU_AnnotationItem> m_items;
    // Each item's start as a kit location, made once when the item is placed (null when it has
    // none): placing a note compares, it does not convert.
    std::vector<dp::ref<dpdoc::Location>> m_starts;
    QZUtil::CriticalSection m_lock;
    bool m_retrieved = false;
};
