// Shared helpers of the library model tests: the store tests' fixture (a real database file per
// test) with an empty product cache, and records made the way the synchronisation stores them.
#pragma once

#include <string>

#include "Librarian.h"
#include "StoreTestSupport.h"

namespace librarytest {

// The identifiers of one product's stored records.
struct ProductRecords {
    std::string item;   // LibraryItemV2; the catalogue record shares it
    std::string state;  // LibraryItemStateV2
};

class LibraryFixture : public storetest::LibrarianFixture {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A library item, its state and its catalogue record (linked under "item") for the EAN,
    // committed and dropped from the row cache.
    ProductRecords addProduct(const std::string& ean, bool sideloaded = false);
    // Commits and empties the row cache, so that what follows reads the file.
    void flush();
    // Link rows of the file that match (p_name, p_id, p_fieldname, c_name).
    int linkCount(const std::string& p_name, const std::string& p_id, const std::string& field,
                  const std::string& c_name);
    // A column of one stored row, "<NULL>" when unset, "" when the row is missing.
    std::string stored(const std::string& table, const std::string& uid, const std::string& column);
    int rowCount(const std::string& table);
    // Stands the time service's clock still at the second (undone after the test).
    void freezeClock(long seconds);
};

// The store's system fields, none of which a key listing may name.
bool IsSystemField(const std::string& name);

}  // namespace librarytest
