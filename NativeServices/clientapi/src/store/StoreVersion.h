// What a database file held when something was read from it, for a reader to know later,
// without a statement, whether the file still holds it (SQLiteDatabase::version).
#pragma once

namespace QZInternal {

struct StoreVersion {
    // The connection's count of its own writes when taken.
    unsigned long long writes = 0;
    // The change counter of the file's header when taken.
    unsigned long long counter = 0;
    // Taken in a transaction, of a file whose counter follows every commit.
    bool usable = false;
};

}  // namespace QZInternal
