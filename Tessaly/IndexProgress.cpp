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

const char kNotBuilt[] = "not indexed: the index could not be built (see the indexer's log)";
constexpr int kMaxDepth = 8;
constexpr size_t kMaxBooks = 100000;
constexpr size_t kMaxChunks = 1u << 20;

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", value < 0 ? 0.0 : value);
    return text;
}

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
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat st;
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

IndexProgress::IndexProgress(FILE* out, size_t bookCount,
                             std::function<std::string(const std::string&)> title,
                             std::function<uint64_t(const std::string&)> words, size_t booksAtOnce)
    : m_out(out),
      m_count(bookCount),
      m_title(std::move(title)),
      m_words(std::move(words)),
      m_booksAtOnce(std::max<size_t>(1, booksAtOnce)) {}

IndexProgress::Book& IndexProgress::bookOf(const std::string& ean, double now) {
    for (Book& book : m_open) {
        if (book.ean == ean)
            return book;
    }
    // A failed build sends no 4: the book is over once one more would be under way than the
    // indexer runs at once.
    while (m_open.size() >= m_booksAtOnce) endBook(m_open.front().ean, kNotBuilt, now);
    Book book;
    book.ean = ean;
    // Alone, a book's time runs from the end of what came before it (its opening included).
    book.from = m_open.empty() ? m_lastEvent : now;
    m_open.push_back(book);
    return m_open.back();
}

void IndexProgress::endBook(const std::string& ean, const char* outcome, double now) {
    auto found = std::find_if(m_open.begin(), m_open.end(),
                              [&ean](const Book& book) { return book.ean == ean; });
    if (found == m_open.end())
        return;
    const Book book = *found;
    m_open.erase(found);
    m_lastEvent = now;
    ++m_seen;
    std::string line = "(" + std::to_string(m_seen) + "/" + std::to_string(m_count) + ") " +
                       OneLine(m_title(book.ean)) + ": ";
    std::string times;
    auto part = [&times](const char* name, double value) {
        if (value >= 0)
            times += std::string(times.empty() ? "" : ", ") + name + " " + seconds(value);
    };
    part("extras", book.extras);
    part("thumbnails", book.thumbnails);
    part("index", book.index);
    if (outcome) {
        line += outcome;
        if (!times.empty())
            line += " (" + times + ")";
        ++m_failed;
    } else {
        const uint64_t words = m_words(book.ean);
        m_totalWords += words;
        ++m_indexed;
        line += times + ", " + std::to_string(words) + " words";
    }
    std::fprintf(m_out, "%s\n", line.c_str());
    std::fflush(m_out);
}

void IndexProgress::onStatus(int status, const std::string& ean, double now) {
    m_heard = true;
    if (status == kIndexerStatus_IndexingStarted) {
        if (m_started < 0)
            m_started = now;
        m_lastEvent = now;
        std::fprintf(m_out, "indexer started: %zu books in the library\n", m_count);
        std::fflush(m_out);
        return;
    }
    if (status == kIndexerStatus_IndexingFinished) {
        while (!m_open.empty()) endBook(m_open.front().ean, kNotBuilt, now);
        m_finished = true;
        return;
    }
    if (status == kIndexerStatus_KilledForHang || status == kIndexerStatus_KilledForMemoryUse) {
        endBook(ean,
                status == kIndexerStatus_KilledForHang
                    ? "stopped: the indexer hung on it"
                    : "stopped: the indexer used too much memory on it",
                now);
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
            endBook(ean, nullptr, now);
            return;
        default:
            break;
    }
    m_lastEvent = now;
}

int IndexProgress::printTotals(double now) {
    const size_t untouched = m_count > m_seen ? m_count - m_seen : 0;
    std::fprintf(
        m_out, "indexed %zu of %zu books (%zu already done, %zu failed): %llu words in %s\n",
        m_indexed, m_count, untouched, m_failed, static_cast<unsigned long long>(m_totalWords),
        seconds(m_started < 0 ? 0 : now - m_started).c_str());
    std::fflush(m_out);
    return m_failed ? 2 : 0;
}

std::vector<std::string> BookFilesOf(const std::vector<std::string>& arguments, FILE* err) {
    std::vector<std::string> books;
    for (const std::string& argument : arguments) {
        char* resolved = ::realpath(argument.c_str(), nullptr);
        struct stat st;
        if (!resolved || ::stat(resolved, &st) != 0) {
            std::fprintf(err, "%s: no such file or folder\n", OneLine(argument).c_str());
            ::free(resolved);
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
        }
    }
    // Each file once.
    std::vector<std::string> unique;
    for (const std::string& book : books) {
        if (std::find(unique.begin(), unique.end(), book) == unique.end())
            unique.push_back(book);
    }
    return unique;
}

std::string OpenTabsRecord(const std::vector<std::string>& eans) {
    std::string items;
    for (size_t i = 0; i < eans.size(); ++i) {
        items += std::string(i ? "," : "") + "{\"ean\":" + jsonText(eans[i]) + ",\"id\":\"tab" +
                 std::to_string(i + 1) + "\"}";
    }
    return std::string("{\"value\":{\"selected\":\"") + (eans.empty() ? "" : "tab1") +
           "\",\"items\":[" + items + "]}}";
}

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
                whole = at == size;
                break;
            }
        }
    }
    ::close(fd);
    return whole ? words : 0;
}

}  // namespace Tessaly
