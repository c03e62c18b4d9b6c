// The host's counted handle to one book's search results.
#pragma once

#include "SearchRecords.h"

template <class T>
class VeskU_RefCounted;

// Holders count in the record itself; the last one to let go deletes it, whichever thread that
// is. A holder made from a raw pointer takes a reference of its own.
template <>
class VeskU_RefCounted<QzIndexer::SortedResults> {
  public:
    VeskU_RefCounted() : m_results(nullptr) {}
    explicit VeskU_RefCounted(QzIndexer::SortedResults* results) : m_results(results) {
        AddRef(results);
    }
    VeskU_RefCounted(const VeskU_RefCounted& other) : m_results(other.m_results) {
        AddRef(m_results);
    }
    ~VeskU_RefCounted() { Release(m_results); }

    VeskU_RefCounted& operator=(QzIndexer::SortedResults* results) {
        if (results == m_results)
            return *this;
        AddRef(results);
        Release(m_results);
        m_results = results;
        return *this;
    }
    VeskU_RefCounted& operator=(const VeskU_RefCounted& other) { return *this = other.m_results; }

    QzIndexer::SortedResults* get() const { return m_results; }
    QzIndexer::SortedResults* operator->() const { return m_results; }
    QzIndexer::SortedResults& operator*() const { return *m_results; }
    explicit operator bool() const { return m_results != nullptr; }

    // The new count; 0 for null.
    static int AddRef(QzIndexer::SortedResults* results) {
        return results ? results->m_holders.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
    }
    // The new count; at 0 the record is deleted. 0 for null, and for a record nobody held.
    static int Release(QzIndexer::SortedResults* results) {
        if (!results)
            return 0;
        int count = results->m_holders.load(std::memory_order_relaxed);
        do {
            if (count <= 0)
                return 0;
        } while (
            !results->m_holders.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
        if (count == 1)
            delete results;
        return count - 1;
    }

  private:
    QzIndexer::SortedResults* m_results;
};
