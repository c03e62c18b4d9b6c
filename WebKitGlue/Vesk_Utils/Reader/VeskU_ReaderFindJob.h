// One incremental find-all search over the current screen: each step searches from the last
// match to the range's end and adds the boxes of what it found. Positions are kept as location
// strings, so the job does not hold kit locations between steps.
#pragma once

#include <cstdint>

#include "Kit.h"

class VeskU_Reader;

class VeskU_ReaderFindJob {
  public:
    // Called with g_globalCS held.
    VeskU_ReaderFindJob(VeskU_Reader* reader, const dp::ref<dpdoc::Location>& start,
                        const dp::ref<dpdoc::Location>& end, const dp::String& text,
                        uint32_t searchFlags);
    VeskU_ReaderFindJob(const VeskU_ReaderFindJob&) = delete;
    VeskU_ReaderFindJob& operator=(const VeskU_ReaderFindJob&) = delete;

    // One step; false only when no step could be taken at all.
    bool findNextElement();
    bool canContinue() const { return m_bCanContinue && m_pReader; }
    void killJob() {
        m_bCanContinue = false;
        m_bShouldRelease = true;
        m_pReader = nullptr;
    }
    bool shouldRelease() const { return m_bShouldRelease; }

  private:
    VeskU_Reader* m_pReader;
    dp::String m_startBookmark;
    dp::String m_endBookmark;
    dp::String m_currentBookmark;
    dp::String m_searchText;
    uint32_t m_searchFlags;
    bool m_bCanContinue = true;
    bool m_bShouldRelease = false;
};
