// The library of the indexer's own programs: a folder holding one index file per book and a
// manifest naming each book by an identifier made from its file name. The folder's books are
// the library's products, in manifest order; they have no notes.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "SearchLibrary.h"

namespace QzIndexer {

class FolderLibrary : public SearchLibrary {
  public:
    struct Book {
        std::string id;
        std::string path;  // the book file, absolute
    };

    explicit FolderLibrary(const std::string& folder);

    // Reads the manifest ("ID<TAB>PATH" lines); a missing one is an empty library. False with
    // the reason when it cannot be read or is not a manifest.
    bool load(std::string* error);
    // Writes the manifest through a temporary file and a rename.
    bool save(std::string* error);
    // The book's identifier: its own when listed, else a new one from its file name
    // (letters, digits, '.', '_', '-'; made unique).
    std::string add(const std::string& path);
    const std::vector<Book>& books() const { return m_books; }
    const std::string& folder() const { return m_folder; }
    std::string manifestPath() const;

    bool HasProduct(const std::string& ean) override;
    std::vector<std::string> ProductEans() override;
    std::string IndexFilePath(const std::string& ean) override;
    bool GetNotes(const std::string& ean, std::vector<SearchNote>& notes) override;

  private:
    std::string m_folder;
    std::vector<Book> m_books;
    // Their identifiers: a search asks of every book with hits whether the library holds it.
    std::set<std::string> m_ids;
};

// An identifier from a file name: its name without the extension, every other character '_',
// no leading '.', at most 64 characters; "book" when nothing is left.
std::string BookIdFromFileName(const std::string& path);

}  // namespace QzIndexer
