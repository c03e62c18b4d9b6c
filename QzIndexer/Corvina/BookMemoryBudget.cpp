#include "BookMemoryBudget.h"

#include <algorithm>
#include <iterator>

namespace Corvina {

namespace {

// Sizes remembered; beyond them the smallest goes, which only makes small books' expectations
// higher.
constexpr size_t kRememberedSizes = 4096;

}  // namespace

BookMemoryBudget::BookMemoryBudget(unsigned books, uint64_t ceiling, uint64_t floor)
    : m_books(std::max(1u, books)), m_ceiling(ceiling), m_floor(floor) {}

void BookMemoryBudget::BookDone(uint64_t fileBytes, uint64_t peak) {
    m_scale = std::max(m_scale, peak);
    if (fileBytes == 0 || peak == 0)
        return;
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

uint64_t BookMemoryBudget::Expected(uint64_t fileBytes) const {
    if (fileBytes == 0)
        return 0;
    const auto at = m_peaks.lower_bound(fileBytes);
    return at == m_peaks.end() ? 0 : at->second;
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
