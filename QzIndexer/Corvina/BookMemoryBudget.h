// How much memory Corvina's books side by side may hold: about what its largest book alone
// holds. A book's memory grows with its file: its worker is expected to reach the highest peak
// of the books done so far whose files were no larger than the smallest done one at least as
// large as its own (a small book that took much raises the larger ones' expectations too); a
// book of unknown size, or larger than every book done, has no expectation and runs alone. Another
// book starts only while the expectations of the books under way (each, or its worker's present
// memory when that is higher) and its own stay within the highest peak seen in the run. The
// books never read start largest first, so the first book sets that scale and the many small
// ones after it share it. A worker's memory here is its own (heap and stacks), not the pages of
// the program and its libraries, which every worker and the indexer share.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace Corvina {

class BookMemoryBudget {
  public:
    // At most books at once, and never more than ceiling bytes together (0: no ceiling); up to
    // floor bytes together whatever the largest book took, as memory that few is not missed,
    // while the first large books of a small library would otherwise run one after another.
    BookMemoryBudget(unsigned books, uint64_t ceiling, uint64_t floor = 0);

    // A book ended: its file's size (0 when unknown) and the most of its worker's own memory.
    void BookDone(uint64_t fileBytes, uint64_t peak);
    // The peak a worker is expected to reach on a book of this file size; 0 when there is none.
    uint64_t Expected(uint64_t fileBytes) const;
    // The highest memory seen of one book's worker.
    uint64_t Scale() const { return m_scale; }

    struct Running {
        uint64_t expected = 0;  // 0: none (an unknown book, or one whose worker is done)
        uint64_t resident = 0;  // the worker's memory now
        bool busy = true;       // its book is under way
    };
    // Whether a book with this expectation may start beside the workers running.
    bool Admits(const std::vector<Running>& running, uint64_t expected) const;

  private:
    unsigned m_books;
    uint64_t m_ceiling;
    uint64_t m_floor;
    uint64_t m_scale = 0;
    // File size -> the highest peak of the books done up to that size; of sizes with the same
    // peak only the largest is kept.
    std::map<uint64_t, uint64_t> m_peaks;
};

}  // namespace Corvina
