// Key/value pairs: one row a value, a key's values in the order written. Keys and values are
// bound as parameters, so no statement text (and no logged statement) carries them.
#include "Librarian.h"
#include "Logger.h"
#include "SQLText.h"

namespace QZInternal {

namespace {

ReturnCode emptyKey(const char* file, int line) {
    ReturnCode rc(kReturnCode_DataStoreException, file, line);
    rc.m_info = "empty key";
    return rc;
}

}  // namespace

ReturnCode Librarian::getKVPs(const std::string& key, std::list<std::string>& values) {
    if (key.empty()) {
        return emptyKey(__FILE__, __LINE__);
    }
    DataStore::DataStoreAutoTransaction ds(false);
    ReturnCode rc = ds->read("SELECT value FROM " + SQLText::quoteIdentifier(m_keyValueTableName) +
                                 " WHERE key = ? ORDER BY id",
                             {key}, values);
    // A failed read is not "nothing stored": callers wipe or recreate on not-found.
    if (!rc.failed() && values.empty()) {
        return ReturnCode(kReturnCode_NotFoundException, __FILE__, __LINE__);
    }
    return rc;
}

ReturnCode Librarian::getKVP(const std::string& key, std::string& value) {
    std::list<std::string> values;
    ReturnCode rc = getKVPs(key, values);
    if (!values.empty()) {
        value = values.front();
    }
    return rc;
}

ReturnCode Librarian::setKVPs(const std::string& key, const std::list<std::string>& values) {
    if (key.empty()) {
        return emptyKey(__FILE__, __LINE__);
    }
    // The delete and the inserts stand or fall together: a savepoint inside the store lock, so
    // that a failure gives the old values back without touching a caller's own transaction.
    DataStore::DataStoreAutoTransaction ds(true);
    ReturnCode rc = ds->execute("SAVEPOINT qz_set_kvps");
    if (rc.failed()) {
        return rc;
    }
    rc = deleteKVPs(key);
    for (auto value = values.begin(); !rc.failed() && value != values.end(); ++value) {
        RowMap row{{"key", key}, {"value", *value}};
        rc = ds->create(m_keyValueTableName, row);
    }
    if (rc.failed()) {
        ds->execute("ROLLBACK TO qz_set_kvps");
        rc.m_info = "could not set the values of a key; the old values stay";
        rc.Log("Librarian", QZUtil::kLogLevel_Error);
    }
    ds->execute("RELEASE qz_set_kvps");
    return rc;
}

ReturnCode Librarian::setKVP(const std::string& key, const std::string& value) {
    std::list<std::string> current;
    getKVPs(key, current);
    if (current.size() == 1 && current.front() == value) {
        return ReturnCode(kReturnCode_OK, std::string(), -1);
    }
    return setKVPs(key, {value});
}

ReturnCode Librarian::deleteKVPs(const std::string& key) {
    if (key.empty()) {
        return emptyKey(__FILE__, __LINE__);
    }
    DataStore::DataStoreAutoTransaction ds(false);
    return ds->execute(
        "DELETE FROM " + SQLText::quoteIdentifier(m_keyValueTableName) + " WHERE key = ?", {key});
}

ReturnCode Librarian::deleteKVP(const std::string& key, const std::string& value) {
    if (key.empty()) {
        return emptyKey(__FILE__, __LINE__);
    }
    DataStore::DataStoreAutoTransaction ds(false);
    return ds->execute("DELETE FROM " + SQLText::quoteIdentifier(m_keyValueTableName) +
                           " WHERE key = ? AND value = ?",
                       {key, value});
}

}  // namespace QZInternal
