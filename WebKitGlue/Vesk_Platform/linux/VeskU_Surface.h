// The system's page surface and its shared ownership.
#pragma once

#include "Kit.h"

// The abstract surface the document glue caches and paints: a kit surface with a virtual
// destructor.
class VeskU_Surface : public dpdoc::Surface {
  public:
    ~VeskU_Surface() override = default;
};

template <class T>
class VeskU_RefCounted;

// A counted handle to a surface. The counts live in one process-wide map, not in the surfaces;
// the last Release deletes the surface, under the map's lock, so it is deleted exactly once
// whichever thread lets go last.
template <>
class VeskU_RefCounted<VeskU_Surface> {
  public:
    VeskU_RefCounted() : m_surface(nullptr) {}
    explicit VeskU_RefCounted(VeskU_Surface* surface) : m_surface(surface) { AddRef(surface); }
    VeskU_RefCounted(const VeskU_RefCounted& other) : m_surface(other.m_surface) {
        AddRef(m_surface);
    }
    ~VeskU_RefCounted() { Release(m_surface); }

    VeskU_RefCounted& operator=(VeskU_Surface* surface) {
        if (surface == m_surface)
            return *this;
        Release(m_surface);
        m_surface = surface;
        AddRef(m_surface);
        return *this;
    }
    VeskU_RefCounted& operator=(const VeskU_RefCounted& other) { return *this = other.m_surface; }

    VeskU_Surface* get() const { return m_surface; }
    VeskU_Surface* operator->() const { return m_surface; }
    explicit operator bool() const { return m_surface != nullptr; }

    // The new count; 0 for null.
    static int AddRef(VeskU_Surface* surface);
    // The new count; at 0 the surface is deleted. 0 for null.
    static int Release(VeskU_Surface* surface);

  private:
    VeskU_Surface* m_surface;
};
