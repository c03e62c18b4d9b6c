// The bookmarks of one open book, in book order by their location strings. Loaded once from the
// store; a bookmark added gets its page position, page name and snippet when missing, and goes
// to the product when asked; removed ones are soft-deleted in the store too.
//
// Lock order: the document manager's lock, then the collection's, then g_globalCS.
#pragma once

#include <string>
#include <vector>

#include "CriticalSection.h"
#include "Kit.h"
#include "VeskU_AnnotationItem.h"

class VeskU_Document;

class VeskU_BookmarkCollection {
  public:
    VeskU_BookmarkCollection() = default;
    virtual ~VeskU_BookmarkCollection();
    VeskU_BookmarkCollection(const VeskU_BookmarkCollection&) = delete;
    VeskU_BookmarkCollection& operator=(const VeskU_BookmarkCollection&) = delete;

    bool RetrieveFromDatabase(VeskU_Document* document);
    bool AddOrdered(VeskU_Document* document, const dp::ref<dpdoc::Location>& location,
                    VeskU_BookmarkItem& item, bool addToProduct);
    bool Remove(VeskU_Document* document, const std::string& id, VeskU_BookmarkItem& removed);
    // No lock: the document manager calls it under its own.
    void Copy(std::vector<VeskU_BookmarkItem>& out);
    void Clear();

    // At most this many bytes of text from the bookmark, whole characters only.
    static constexpr size_t kSnippetBytes = 256;

  private:
    int _FindNewInsertionIndex(VeskU_Document* document, const dp::ref<dpdoc::Location>& location);
    void _FixIndices();
    // The text from the bookmark to about one page further.
    std::string snippetAt(VeskU_Document* document, const dp::ref<dpdoc::Location>& location,
                          double p);

    std::vector<VeskU_BookmarkItem> m_items;
    // Each item's location, made once when it is placed.
    std::vector<dp::ref<dpdoc::Location>> m_locations;
    QZUtil::CriticalSection m_lock;
    bool m_retrieved = false;
};
