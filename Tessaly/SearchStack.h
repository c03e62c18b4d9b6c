// What a search of the reader's library needs of the native stack, and no more: the
// configuration (it names the library's data folder), the library's store on its database file
// and the store's log. No platform provider, no kit, no cloud client (so no sync thread, no
// clock pulse, no network), no indexer: a search reads the store and the index files.
#pragma once

#include <string>

namespace Tessaly {

class SearchStack {
  public:
    enum Opened {
        kOpen,       // the store is open: search
        kNoLibrary,  // the library has no database yet: nothing to search
        kFullStack,  // the reader's start-up has work to do first (a migration, a sign-out)
    };

    SearchStack() = default;
    // Closes the store again.
    ~SearchStack();
    SearchStack(const SearchStack&) = delete;
    SearchStack& operator=(const SearchStack&) = delete;

    Opened open();
    // Why open did not give kOpen.
    const std::string& why() const { return m_why; }

  private:
    bool m_open = false;
    bool m_logging = false;
    std::string m_why;
};

// Reads the reader's configuration (once a process); false when it cannot be read.
bool ReadReaderConfiguration();

// The library's data folder by its real path ("" when it cannot be made or resolved).
std::string LibraryFolder();

}  // namespace Tessaly
