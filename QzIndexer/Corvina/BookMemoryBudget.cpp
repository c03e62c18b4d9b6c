#include "BookMemoryBudget.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

namespace Corvina {

namespace {

// Sizes remembered; beyond them the smallest goes, which only makes small books' expectations
// higher.
constexpr size_t kRememberedSizes = 4096;
// Kinds remembered with rates of their own; a book of any other goes by every kind's peaks.
constexpr size_t kRememberedKinds = 16;
constexpr size_t kMaxKindLength = 128;

// Products of a size and a memory, beyond 64 bits.
__extension__ typedef unsigned __int128 Wide;

}  // namespace

BookMemoryBudget::BookMemoryBudget(unsigned books, uint64_t ceiling, uint64_t floor)
    : m_books(std::max(1u, books)), m_ceiling(ceiling), m_floor(floor) {}

void BookMemoryBudget::PeaksBySize::Add(uint64_t fileBytes, uint64_t peak) {
    auto at = m_peaks.lower_bound(fileBytes);
    uint64_t value = peak;
    if (at != m_peaks.begin())
        value = std::max(value, std::prev(at)->second);  // what smaller books took
    if (at != m_peaks.end() && at->first == fileBytes)
        value = std::max(value, at->second);
    at = m_peaks.insert_or_assign(at, fileBytes, value);
    // Larger sizes expect at least as much.
    for (auto next = std::next(at); next != m_peaks.end() && next->second < value; ++next)
        next->second = value;
    // Of a run of sizes with one peak, the largest answers for all of them.
    for (auto entry = m_peaks.begin(); entry != m_peaks.end();) {
        auto next = std::next(entry);
        if (next != m_peaks.end() && next->second == entry->second)
            entry = m_peaks.erase(entry);
        else
            entry = next;
    }
    while (m_peaks.size() > kRememberedSizes) m_peaks.erase(m_peaks.begin());
}

uint64_t BookMemoryBudget::PeaksBySize::At(uint64_t fileBytes) const {
    const auto at = m_peaks.lower_bound(fileBytes);
    return at == m_peaks.end() ? 0 : at->second;
}

void BookMemoryBudget::BookDone(uint64_t fileBytes, const std::string& kind, uint64_t peak) {
    m_scale = std::max(m_scale, peak);
    if (fileBytes == 0 || peak == 0)
        return;
    m_peaks.Add(fileBytes, peak);
    if (kind.empty() || kind.size() > kMaxKindLength)
        return;
    auto known = m_kinds.find(kind);
    if (known == m_kinds.end()) {
        if (m_kinds.size() >= kRememberedKinds)
            return;
        known = m_kinds.emplace(kind, Kind()).first;
    }
    Kind& of = known->second;
    of.peaks.Add(fileBytes, peak);
    // peak / fileBytes above the highest rate so far, compared without division.
    if (of.rateBytes == 0 ||
        static_cast<Wide>(peak) * of.rateBytes > static_cast<Wide>(of.ratePeak) * fileBytes) {
        of.rateBytes = fileBytes;
        of.ratePeak = peak;
    }
}

void BookMemoryBudget::WorkerStarted(uint64_t ownBefore) {
    m_least = std::max(m_least, std::min<uint64_t>(ownBefore, uint64_t(1) << 40) * 2);
}

uint64_t BookMemoryBudget::Expected(uint64_t fileBytes, const std::string& kind) const {
    if (fileBytes == 0)
        return 0;
    const auto known = kind.empty() ? m_kinds.end() : m_kinds.find(kind);
    if (known == m_kinds.end())
        return m_peaks.At(fileBytes);
    const Kind& of = known->second;
    // In proportion to the size, rounded up, and at least what any book takes; never more than
    // what larger books of the kind took.
    const Wide scaled =
        (static_cast<Wide>(of.ratePeak) * fileBytes + of.rateBytes - 1) / of.rateBytes;
    constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();
    uint64_t expected = std::max(scaled > kMost ? kMost : static_cast<uint64_t>(scaled), m_least);
    const uint64_t larger = of.peaks.At(fileBytes);
    if (larger > 0)
        expected = std::min(expected, larger);
    return std::max<uint64_t>(expected, 1);
}

bool BookMemoryBudget::Admits(const std::vector<Running>& running, uint64_t expected) const {
    size_t busy = 0;
    uint64_t together = expected;
    uint64_t limit = m_scale;
    for (const Running& worker : running) {
        if (worker.busy) {
            // A book with no expectation has the memory to itself.
            if (worker.expected == 0)
                return false;
            ++busy;
        }
        together += std::max(worker.busy ? worker.expected : 0, worker.resident);
        limit = std::max(limit, worker.resident);
    }
    if (busy == 0 && running.empty())
        return true;
    if (busy >= m_books || expected == 0)
        return false;
    limit = std::max(limit, m_floor);
    if (m_ceiling > 0)
        limit = std::min(limit, m_ceiling);
    return together <= limit;
}

}  // namespace Corvina
