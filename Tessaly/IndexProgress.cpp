/*
 * Turns the indexer's statuses into progress lines and closing totals, and holds helpers that find
 * book files, write an open-tabs record and count an index's words. A phase status goes through
 * bookOf, which opens the book's record if needed; times gather there until endBook closes it and
 * prints its line. How a book ended is judged by m_books.state as well as by the status. On a
 * terminal, onWork keeps one overwritable line, which must be cleared before other output.
 * printTotals comes last: it closes what is still open, then counts the library afresh.
 */
#include "IndexProgress.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "IndexerStatus.h"
#include "QzIndexFile.h"
#include "TessalyApp.h"

namespace Tessaly {

namespace {

// A folder given as an argument is depth 0, so folders up to eight levels below it are read.
constexpr int kMaxDepth = 8;
constexpr size_t kMaxBooks = 100000;
constexpr size_t kMaxChunks = 1u << 20;

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", value < 0 ? 0.0 : value);
    return text;
}

// ASCII letters are compared without regard to case: "A.EPUB" counts, while a name that is nothing
// but ".pdf" does not.
bool isBook(const std::string& name) {
    auto endsWith = [&name](const char* suffix) {
        const size_t n = std::strlen(suffix);
        if (name.size() <= n)
            return false;
        for (size_t i = 0; i < n; ++i) {
            char c = name[name.size() - n + i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != suffix[i])
                return false;
        }
        return true;
    };
    return endsWith(".epub") || endsWith(".pdf");
}

void walk(const std::string& folder, int depth, std::vector<std::string>& out) {
    if (depth > kMaxDepth || out.size() >= kMaxBooks)
        return;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", without which the walk would go round in circles, and hidden entries
        // with them.
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the books come out the same way each time.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat st;
        // stat follows links, so a link back to a parent folder is walked again until kMaxDepth
        // ends it.
        if (::stat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            walk(path, depth + 1, out);
        } else if (S_ISREG(st.st_mode) && isBook(name) && out.size() < kMaxBooks) {
            out.push_back(path);
        }
    }
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    // Read as unsigned: as signed chars, the bytes of non-ASCII UTF-8 text would be negative and
    // be taken for control characters.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

// A booksAtOnce of 0 is raised to 1, or bookOf would look for a first book in an empty list.
IndexProgress::IndexProgress(FILE* out, std::vector<std::string> library,
                             std::set<std::string> named, Books books, bool terminal,
                             size_t booksAtOnce)
    : m_out(out),
      m_library(std::move(library)),
      m_named(std::move(named)),
      m_books(std::move(books)),
      m_terminal(terminal),
      m_booksAtOnce(std::max<size_t>(1, booksAtOnce)) {
    // Works on m_library, since the parameter has been moved from. What is indexed at this moment
    // is remembered: endBook and printTotals use it to tell earlier work from this run's.
    for (const std::string& ean : m_library) {
        if (m_books.state(ean).kind == BookState::kIndexed)
            m_doneBefore.insert(ean);
    }
    // Each EAN must be in the library once: the set drops repeats, the list does not.
    m_toDo = m_library.size() - m_doneBefore.size();
}

void IndexProgress::clearWorkLine() {
    if (m_workShown) {
        std::fputs("\r\033[K", m_out);
        m_workShown = false;
    }
}

IndexProgress::Book* IndexProgress::openBook(const std::string& ean) {
    for (Book& book : m_open) {
        if (book.ean == ean)
            return &book;
    }
    return nullptr;
}

// With two books at once and A and B open, a status for C ends A, whose line then tells the state
// its files show.
IndexProgress::Book& IndexProgress::bookOf(const std::string& ean, double now) {
    if (Book* open = openBook(ean))
        return *open;
    // A failed build sends no 4: the book is over once one more would be under way than the
    // indexer runs at once.
    while (m_open.size() >= m_booksAtOnce) endBook(m_open.front().ean, now, false);
    Book book;
    book.ean = ean;
    // Alone, a book's time runs from the end of what came before it (its opening included).
    book.from = m_open.empty() ? m_lastEvent : now;
    m_open.push_back(book);
    // Lets the new book's first work line through without the 0.9 s wait.
    m_lastWork = -1;
    return m_open.back();
}

void IndexProgress::endAll(double now, bool runStopped) {
    while (!m_open.empty()) endBook(m_open.front().ean, now, runStopped);
}

void IndexProgress::endBook(const std::string& which, double now, bool runStopped) {
    auto found = std::find_if(m_open.begin(), m_open.end(),
                              [&which](const Book& book) { return book.ean == which; });
    if (found == m_open.end())
        return;
    // Copied before the erase: `which` may be the EAN of the book erased.
    const Book book = *found;
    const std::string ean = book.ean;
    m_open.erase(found);
    m_lastEvent = now;
    const BookState state = m_books.state(ean);
    // A book that had its index already gets no line for what was left of its extras or
    // thumbnails.
    if (m_doneBefore.count(ean) && state.kind == BookState::kIndexed)
        return;
    clearWorkLine();
    // A book can end twice, when a status arrives after its end: its line may be printed again,
    // but m_seen counts it once.
    const bool first = m_told.insert(ean).second;
    if (first)
        ++m_seen;
    std::string line = "(" + std::to_string(m_seen) + "/" + std::to_string(m_toDo) + ") " +
                       OneLine(m_books.name(ean)) + ": ";
    std::string times;
    auto part = [&times](const char* name, double value) {
        // A negative time means the phase was not measured, and it is left out.
        if (value >= 0)
            times += std::string(times.empty() ? "" : ", ") + name + " " + seconds(value);
    };
    part("extras", book.extras);
    part("thumbnails", book.thumbnails);
    part("index", book.index);
    if (state.kind == BookState::kIndexed) {
        const uint64_t words = m_books.words(ean);
        m_totalWords += words;
        line += times + (times.empty() ? "" : ", ") + std::to_string(words) + " words";
    } else {
        // Comes before the wording by state, so a killed book without an index is told as hung
        // whatever other files it has.
        if (book.hung) {
            line += "stopped: the indexer hung on it";
            m_failed.insert(ean);
        } else if (state.kind == BookState::kWaiting && runStopped) {
            line += "not indexed: the run was stopped before its index was built";
        } else {
            line += DescribeState(state);
            if (state.kind == BookState::kFailed || state.kind == BookState::kHung)
                m_failed.insert(ean);
        }
        if (!times.empty())
            line += " (" + times + ")";
    }
    std::fprintf(m_out, "%s\n", line.c_str());
    std::fflush(m_out);
}

void IndexProgress::onWork(const std::string& ean, const std::string& task, double done, double of,
                           double now) {
    if (!m_terminal || ean.empty() || !openBook(ean) || task.empty())
        return;
    if (m_lastWork >= 0 && now - m_lastWork < 0.9)
        return;
    m_lastWork = now;
    std::string where = task;
    // After 4 of 20 pages this reads "20% (page 5 of 20)"; min() keeps the end at "100% (page 20
    // of 20)".
    if (of > 0 && done >= 0) {
        char text[64];
        std::snprintf(text, sizeof text, " %.0f%% (page %.0f of %.0f)",
                      100.0 * std::min(done, of) / of, std::min(done + 1, of), of);
        where += text;
    } else {
        where += "...";
    }
    // m_seen counts the books already told, so one not told yet is shown with the next number.
    std::fprintf(m_out, "\r\033[K(%zu/%zu) %s: %s", m_seen + (m_told.count(ean) ? 0 : 1), m_toDo,
                 OneLine(m_books.name(ean)).c_str(), where.c_str());
    std::fflush(m_out);
    m_workShown = true;
}

void IndexProgress::onStatus(int status, const std::string& ean, double now) {
    m_heard = true;
    if (status == kIndexerStatus_IndexingStarted) {
        // The status may come again, as when the indexer is restarted; the first time stands, so
        // the totals span such restarts.
        if (m_started < 0)
            m_started = now;
        m_lastEvent = now;
        clearWorkLine();
        std::fprintf(m_out, "indexer started: %zu books in the library, %zu to index\n",
                     m_library.size(), m_toDo);
        std::fflush(m_out);
        return;
    }
    if (status == kIndexerStatus_IndexingFinished) {
        // An open book that still waits was cut short by a stop.
        endAll(now, true);
        m_finished = true;
        return;
    }
    if (status == kIndexerStatus_KilledForHang || status == kIndexerStatus_KilledForMemoryUse) {
        // A book that is not open has no times to tell and is passed over; printTotals still
        // counts it by its files.
        if (Book* open = openBook(ean)) {
            open->hung = true;
            endBook(ean, now, false);
        }
        return;
    }
    if (ean.empty())
        return;
    Book& book = bookOf(ean, now);
    switch (status) {
        case kIndexerStatus_ExtrasDone:
            book.extras = now - book.from;
            break;
        case kIndexerStatus_ThumbnailsStarted:
            book.thumbnailsFrom = now;
            break;
        case kIndexerStatus_ThumbnailsDone:
            if (book.thumbnailsFrom >= 0)
                book.thumbnails = now - book.thumbnailsFrom;
            break;
        case kIndexerStatus_IndexingEan:
            book.indexFrom = now;
            break;
        case kIndexerStatus_IndexingEanDone:
            if (book.indexFrom >= 0)
                book.index = now - book.indexFrom;
            // Removes the record from m_open, so the reference taken above must not be used after
            // this.
            endBook(ean, now, false);
            break;
        default:
            break;
    }
    m_lastEvent = now;
}

int IndexProgress::printTotals(double now) {
    clearWorkLine();
    // Must precede the count: endBook fills m_told, m_failed and m_totalWords, which are read
    // below.
    endAll(now, true);
    size_t indexedNow = 0, already = 0, failed = 0, waiting = 0;
    bool namedLeft = false;
    // Each entry falls into exactly one of the four counts, so they add up to the library's size.
    for (const std::string& ean : m_library) {
        const BookState state = m_books.state(ean);
        const bool indexed = state.kind == BookState::kIndexed;
        if (indexed && m_doneBefore.count(ean)) {
            ++already;
        } else if (indexed) {
            ++indexedNow;
        } else if (m_failed.count(ean) || state.kind == BookState::kFailed ||
                   state.kind == BookState::kHung) {
            ++failed;
        } else {
            ++waiting;
        }
        if (!indexed && m_named.count(ean))
            namedLeft = true;
        // Every book without an index is named once.
        if (!indexed && !m_told.count(ean))
            std::fprintf(m_out, "%s: %s\n", OneLine(m_books.name(ean)).c_str(),
                         DescribeState(state).c_str());
    }
    std::fprintf(m_out,
                 "indexed %zu of %zu books (%zu already done, %zu failed, %zu waiting): %llu "
                 "words in %s\n",
                 indexedNow, m_library.size(), already, failed, waiting,
                 static_cast<unsigned long long>(m_totalWords),
                 seconds(m_started < 0 ? 0 : now - m_started).c_str());
    std::fflush(m_out);
    // The result is 2 when a named book still has no index; other books left over do not change
    // it.
    return namedLeft ? 2 : 0;
}

std::vector<std::string> BookFilesOf(const std::vector<std::string>& arguments, FILE* err,
                                     size_t* refused) {
    std::vector<std::string> books;
    size_t bad = 0;
    for (const std::string& argument : arguments) {
        char* resolved = ::realpath(argument.c_str(), nullptr);
        struct stat st;
        if (!resolved || ::stat(resolved, &st) != 0) {
            std::fprintf(err, "%s: no such file or folder\n", OneLine(argument).c_str());
            ::free(resolved);
            ++bad;
            continue;
        }
        const std::string path = resolved;
        ::free(resolved);
        if (S_ISDIR(st.st_mode)) {
            walk(path, 0, books);
        } else if (S_ISREG(st.st_mode) && isBook(path)) {
            books.push_back(path);
        } else {
            std::fprintf(err, "%s: not an EPUB or PDF file\n", OneLine(argument).c_str());
            ++bad;
        }
    }
    if (refused)
        *refused = bad;
    // Each file once.
    std::vector<std::string> unique;
    // A repeated path keeps its first place, so the order of the arguments stays.
    for (const std::string& book : books) {
        if (std::find(unique.begin(), unique.end(), book) == unique.end())
            unique.push_back(book);
    }
    return unique;
}

// Two EANs get the ids tab1 and tab2, with tab1 selected; with none, the selection is empty and so
// is the list.
std::string OpenTabsRecord(const std::vector<std::string>& eans) {
    std::string items;
    for (size_t i = 0; i < eans.size(); ++i) {
        items += std::string(i ? "," : "") + "{\"ean\":" + jsonText(eans[i]) + ",\"id\":\"tab" +
                 std::to_string(i + 1) + "\"}";
    }
    return std::string("{\"value\":{\"selected\":\"") + (eans.empty() ? "" : "tab1") +
           "\",\"items\":[" + items + "]}}";
}

// Walks the chunk headers without reading the sections. With sections of 100 and 50 bytes, the
// second header lies at kHeaderSize + 100 and the file must end at 2 * kHeaderSize + 150.
uint64_t IndexFileWords(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    uint64_t words = 0;
    bool whole = false;
    if (::fstat(fd, &st) == 0) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        uint64_t at = 0;
        for (size_t chunk = 0; chunk < kMaxChunks && at + QzIndexer::kHeaderSize <= size; ++chunk) {
            QzIndexer::QzIndexHeader header;
            if (::pread(fd, header.bytes, sizeof header.bytes, static_cast<off_t>(at)) !=
                    static_cast<ssize_t>(sizeof header.bytes) ||
                std::memcmp(header.bytes, "QZX", 3) != 0 ||
                header.get(QzIndexer::DataSet::kChecksum) != header.computeChecksum())
                break;
            words += header.get(QzIndexer::DataSet::kOccurrenceCount);
            at += QzIndexer::kHeaderSize + header.get(QzIndexer::DataSet::kSectionTotal);
            if (header.isLastChunk()) {
                // The words count only if the last chunk ends exactly at the file's end; a cut or
                // overlong file, a bad header or too many chunks gives 0.
                whole = at == size;
                break;
            }
        }
    }
    ::close(fd);
    return whole ? words : 0;
}

}  // namespace Tessaly
