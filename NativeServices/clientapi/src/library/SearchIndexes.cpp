#include "SearchIndexes.h"

#include <string>

#include "DataStore.h"
#include "Librarian.h"
#include "Logger.h"

namespace QZClient {

namespace {

struct Index {
    const char* table;
    const char* column;
};

const Index kIndexes[] = {
    {"LibraryItemV2", "qz_ean"}, {"LibraryItemStateV2", "qz_ean"},
    {"AnnotationV1", "ean"},     {"BookMarkV1", "ean"},
    {"ReadPositionV1", "ean"},   {"qz_internal_link_table", "c_id"},
};

// The database the indexes were last made for; read and written under the librarian lock.
std::string s_indexedDatabase;

}  // namespace

void SearchIndexes::Ensure(QZInternal::Librarian& lib) {
    QZInternal::Librarian::ScopedLock lock(&lib);
    const std::string& database = lib.getDatabaseName();
    if (database.empty() || database == s_indexedDatabase) {
        return;
    }
    s_indexedDatabase = database;
    QZInternal::DataStore::DataStoreAutoTransaction ds(false);
    for (const Index& index : kIndexes) {
        // Named as the store names the indexes it makes.
        std::string table = index.table;
        std::string column = index.column;
        ReturnCode rc = ds->execute("CREATE INDEX IF NOT EXISTS " + table + "__index_" + column +
                                    " ON " + table + " (" + column + " ASC)");
        if (rc.failed()) {
            rc.Log("Client", QZUtil::kLogLevel_Warn);
        }
    }
}

}  // namespace QZClient
