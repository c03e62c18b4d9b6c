// The queue of analytics records, kept in the database until an upload removes them by row id.
#include <string>

#include "IDGen.h"
#include "Librarian.h"
#include "SQLText.h"

namespace QZInternal {

ReturnCode Librarian::LogAnalytics(const std::string& text) {
    if (text.empty()) {
        return ReturnCode(kReturnCode_DataStoreException, __FILE__, __LINE__);
    }
    // The clock's seconds times 65536 above the shared 16-bit counter.
    RowMap row{{"value", text}, {"qz_uid", std::to_string(idGen.GetNumericID())}};
    DataStore::DataStoreAutoTransaction ds(false);
    if (ds->create(m_analyticsTableName, row).failed()) {
        return ReturnCode(kReturnCode_DataStoreException, __FILE__, __LINE__);
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode Librarian::GetAnalytics(RowsMap& rows) {
    DataStore::DataStoreAutoTransaction ds(false);
    ReturnCode rc = ds->readAll(m_analyticsTableName, rows);
    if (rows.empty()) {
        return ReturnCode(kReturnCode_NotFoundException, __FILE__, __LINE__);
    }
    return rc;
}

ReturnCode Librarian::HasAnalytics(unsigned int& count) {
    RowsMap rows;
    ReturnCode rc = GetAnalytics(rows);
    count = static_cast<unsigned int>(rows.size());
    return rc;
}

ReturnCode Librarian::RemoveAnalytics(const RowsMap& rows) {
    if (rows.empty()) {
        return ReturnCode(kReturnCode_DataStoreException, __FILE__, __LINE__);
    }
    DataStore::DataStoreAutoTransaction ds(false);
    ReturnCode rc(kReturnCode_OK, std::string(), -1);
    for (const auto& record : rows) {
        auto id = record.second.find("id");
        if (id == record.second.end()) {
            continue;  // cannot be matched to a row
        }
        rc = ds->execute(
            "DELETE FROM " + SQLText::quoteIdentifier(m_analyticsTableName) + " WHERE id = ?",
            {id->second});
    }
    return rc;
}

}  // namespace QZInternal
