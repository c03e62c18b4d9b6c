/*
 * Keeps the list of a folder's books in a tab-separated manifest, one line of id and path per
 * book. load replaces the list in memory, add extends it there, and save writes it back, so an
 * added book lasts only once save has succeeded. The vector keeps the order and the set answers id
 * lookups; the two must change together.
 */
#include "FolderLibrary.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "QzIndexFile.h"

namespace QzIndexer {
namespace {

constexpr size_t kIdLength = 64;
constexpr std::streamsize kLargestManifest = 16 << 20;

bool validId(const std::string& id) {
    // Ids become part of index file names inside the folder, so slashes, a leading dot and ".."
    // are refused.
    if (id.empty() || id.size() > kIdLength || id[0] == '.' || id.find("..") != std::string::npos)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

}  // namespace

// Turns "/books/My Book.v2.epub" into "My_Book.v2". The result satisfies validId, and a path
// ending in a slash gives "book".
std::string BookIdFromFileName(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    // A dot in first place is no extension: ".epub" stays whole here and ends up as "_epub".
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    for (char& c : name) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!kept)
            c = '_';
    }
    while (!name.empty() && name[0] == '.') name[0] = '_';
    // Breaks up runs of dots: "a...b" becomes "a._.b".
    for (size_t at; (at = name.find("..")) != std::string::npos;) name[at + 1] = '_';
    if (name.size() > kIdLength - 4)
        name.resize(kIdLength - 4);  // room for a "-NNN" that makes it unique
    return name.empty() ? "book" : name;
}

FolderLibrary::FolderLibrary(const std::string& folder) : m_folder(folder) {}

std::string FolderLibrary::manifestPath() const {
    return m_folder + "/manifest.tsv";
}

bool FolderLibrary::load(std::string* error) {
    m_books.clear();
    m_ids.clear();
    std::ifstream in(manifestPath(), std::ios::binary);
    if (!in) {
        // A missing manifest is an empty library and loads well; one that exists but won't open is
        // an error.
        if (access(manifestPath().c_str(), F_OK) == 0) {
            *error = "the manifest cannot be read";
            return false;
        }
        return true;
    }
    // One byte more than the limit is asked for, so a file of exactly 16 MiB passes and a longer
    // one shows itself.
    std::string text(static_cast<size_t>(kLargestManifest) + 1, '\0');
    in.read(&text[0], kLargestManifest + 1);
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > static_cast<size_t>(kLargestManifest)) {
        *error = "the manifest is larger than 16 MiB";
        return false;
    }
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const size_t tab = line.find('\t');
        Book book{line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)};
        // A line without a tab has an empty path and fails here, as does a blank line. The insert
        // comes last, so it records only ids that passed the other tests, and it fails on a
        // duplicate.
        if (!validId(book.id) || book.path.empty() || book.path[0] != '/' ||
            !m_ids.insert(book.id).second) {
            *error = "line " + std::to_string(number) + " of the manifest is not a book";
            // A bad line empties both containers, so a half-read list is never left behind.
            m_books.clear();
            m_ids.clear();
            return false;
        }
        m_books.push_back(book);
    }
    return true;
}

bool FolderLibrary::save(std::string* error) {
    const std::string temporary = manifestPath() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (const Book& book : m_books) out << book.id << '\t' << book.path << '\n';
        // Flushing first brings buffered write errors out before the stream is tested.
        out.flush();
        if (!out) {
            *error = "the manifest cannot be written";
            return false;
        }
    }
    // The stream is closed by now, and rename swaps the full file in at one stroke, so the old
    // manifest stays until then.
    if (rename(temporary.c_str(), manifestPath().c_str()) != 0) {
        *error = "the manifest cannot be put in place";
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string FolderLibrary::add(const std::string& path) {
    for (const Book& book : m_books) {
        if (book.path == path)
            return book.id;
    }
    const std::string base = BookIdFromFileName(path);
    std::string id = base;
    // A second "dune" becomes "dune-2", the next "dune-3".
    for (int n = 2; m_ids.count(id); ++n) id = base + "-" + std::to_string(n);
    m_books.push_back(Book{id, path});
    m_ids.insert(id);
    return id;
}

bool FolderLibrary::HasProduct(const std::string& ean) {
    return m_ids.count(ean) > 0;
}

std::vector<std::string> FolderLibrary::ProductEans() {
    std::vector<std::string> ids;
    for (const Book& book : m_books) ids.push_back(book.id);
    return ids;
}

std::string FolderLibrary::IndexFilePath(const std::string& ean) {
    // Checks only the form of the id, not whether the book is listed; a malformed id gives an
    // empty path.
    return validId(ean) ? m_folder + "/" + IndexFileName(ean) : std::string();
}

bool FolderLibrary::GetNotes(const std::string&, std::vector<SearchNote>& notes) {
    // This library has no notes to give, which counts as success with an empty list.
    notes.clear();
    return true;
}

}  // namespace QzIndexer
