// The checks every reader of a zip archive of this tree makes on the archive's directory before
// it inflates an entry: names that no reader writes, and bounds on what an archive may unpack
// to. The readers add their own rules on top (one refuses "..", the other skips such entries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QZUtil {

struct ZipLimits {
    std::uint64_t maxEntries = 100000;
    std::uint64_t maxTotalBytes = std::uint64_t(4) << 30;  // all entries, inflated
    std::uint64_t maxEntryBytes = std::uint64_t(2) << 30;  // one entry, inflated
    // An entry larger than ratioFloorBytes may inflate to less than maxRatio times its stored
    // size (what a zip bomb does not).
    std::uint64_t ratioFloorBytes = std::uint64_t(1) << 20;
    std::uint64_t maxRatio = 200;
    std::size_t maxNameBytes = 4096;
};

// Why a stored entry name is refused: empty, longer than the limit, holding NUL or another
// control character (U+0000-U+001F, U+007F), or a component ("/" or "\" apart) longer than 255
// bytes. Empty when none of these.
std::string ZipNameFault(const std::string& name, const ZipLimits& limits);

// The bounds of one archive, entry by entry as its directory declares them. A reader also stops
// an entry that inflates to more than its declared size, so that the declared sizes bound what
// is written.
class ZipBudget {
  public:
    explicit ZipBudget(const ZipLimits& limits) : m_limits(limits) {}

    // Counts an entry of the given stored and declared inflated sizes. Why it is refused (past
    // the entry count, its own size, the ratio, the archive's total); empty when it fits.
    std::string admit(std::uint64_t storedBytes, std::uint64_t inflatedBytes);

    std::uint64_t entries() const { return m_entries; }
    std::uint64_t totalBytes() const { return m_total; }

  private:
    ZipLimits m_limits;
    std::uint64_t m_entries = 0;
    std::uint64_t m_total = 0;
};

}  // namespace QZUtil
