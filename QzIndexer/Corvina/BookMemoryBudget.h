// How much memory Corvina's books side by side may hold: about what its largest book alone
// holds. A book's memory grows with its file, at a rate of its own per kind of file: its worker
// is expected to reach the book's size times the highest memory per byte of the done books of
// its kind, but no more than the highest peak of the done books of its kind whose files were no
// larger than the smallest done one at least as large as its own. A book of a kind none of whose
// books is done yet goes by that last rule over the done books of every kind; a book of unknown
// size, or of no known kind and larger than every book done, has no expectation and runs alone.
// Smaller books take more per byte than larger ones (what every book takes whatever its size:
// the kit's document, fonts and caches, the writer's tables), so a book of a known kind expects
// at least twice what a worker holds of its own before its book (the smallest books take 1.7 to
// 4.3 times that), and a book smaller than those done can still take a little more than it was
// expected to: the floor the books share whatever the largest took absorbs that, and a worker
// counts with its present memory when that is higher. Another book starts only while the
// expectations of the books under way (each, or its worker's present memory when that is higher)
// and its own stay within the highest peak seen in the run. The books never read start largest
// first, so the first book sets that scale and the many small ones after it share it. A worker's
// memory here is its own (heap and stacks), not the pages of the program and its libraries, which
// every worker and the indexer share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Corvina {

class BookMemoryBudget {
  public:
    // At most books at once, and never more than ceiling bytes together (0: no ceiling); up to
    // floor bytes together whatever the largest book took, as memory that few is not missed,
    // while the first large books of a small library would otherwise run one after another.
    BookMemoryBudget(unsigned books, uint64_t ceiling, uint64_t floor = 0);

    // A book ended: its file's size (0 when unknown), its kind (the file's MIME type; empty when
    // unknown) and the most of its worker's own memory.
    void BookDone(uint64_t fileBytes, const std::string& kind, uint64_t peak);
    // The peak a worker is expected to reach on a book of this file size and kind; 0 when there
    // is none.
    uint64_t Expected(uint64_t fileBytes, const std::string& kind) const;
    // A worker started: its own memory before its book.
    void WorkerStarted(uint64_t ownBefore);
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
    // File size -> the highest peak of the books done up to that size; of sizes with the same
    // peak only the largest is kept.
    class PeaksBySize {
      public:
        void Add(uint64_t fileBytes, uint64_t peak);
        // The highest peak of the books no larger than the smallest done one at least this
        // large; 0 when every book done is smaller.
        uint64_t At(uint64_t fileBytes) const;

      private:
        std::map<uint64_t, uint64_t> m_peaks;
    };
    struct Kind {
        PeaksBySize peaks;
        // The book of the highest memory per byte of file.
        uint64_t rateBytes = 0;
        uint64_t ratePeak = 0;
    };

    unsigned m_books;
    uint64_t m_ceiling;
    uint64_t m_floor;
    uint64_t m_scale = 0;
    uint64_t m_least = 0;  // what a book of a known kind expects at least
    PeaksBySize m_peaks;   // of every kind
    std::map<std::string, Kind> m_kinds;
};

}  // namespace Corvina
