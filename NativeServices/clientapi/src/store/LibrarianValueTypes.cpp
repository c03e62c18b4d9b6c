// The value-type table: built-in types per object kind and field, learnt types kept in the
// database so that they survive a restart.
#include <cstdlib>

#include "Librarian.h"
#include "Logger.h"
#include "SQLText.h"

namespace QZInternal {

namespace {

// One row of the built-in table. Both names point at string literals, so a row owns no memory;
// they become std::string keys only when initValueTypesTable copies the row into m_valueTypes.
struct BuiltInType {
    const char* className;
    const char* field;
    QZClient::QZValueType type;
};

// The key is the pair of class and field, so one field name can have different types: fileSize is
// VALUE_INT for LibraryProductV2 but VALUE_UINT64 for ProductV2. Names are matched exactly, letter
// case included, so the spelling here is part of the key. Rows are assigned in order, so if a pair
// were entered twice the later row would win.
const BuiltInType kBuiltInTypes[] = {
    {"LibraryItemV2", "subscriptionId", QZClient::VALUE_STRING},
    {"LibraryItemV2", "subscriptionEAN", QZClient::VALUE_STRING},
    {"LibraryItemV2", "deliveryId", QZClient::VALUE_STRING},
    {"LibraryItemV2", "productEan", QZClient::VALUE_STRING},
    {"LibraryItemV2", "AssetPath", QZClient::VALUE_STRING},
    {"LibraryItemV2", "purchaseStatus", QZClient::VALUE_INT},
    {"LibraryItemV2", "dateAdded", QZClient::VALUE_TIME},
    {"LibraryItemV2", "isSubscription", QZClient::VALUE_BOOL},
    {"LibraryItemV2", "isSampleEan", QZClient::VALUE_BOOL},
    {"LibraryItemV2", "qz_sideloaded", QZClient::VALUE_BOOL},
    {"LibraryProductV2", "ean", QZClient::VALUE_STRING},
    {"LibraryProductV2", "formatCode", QZClient::VALUE_STRING},
    {"LibraryProductV2", "isbn", QZClient::VALUE_STRING},
    {"LibraryProductV2", "productCode", QZClient::VALUE_STRING},
    {"LibraryProductV2", "productSubTypeCode", QZClient::VALUE_STRING},
    {"LibraryProductV2", "publisher", QZClient::VALUE_STRING},
    {"LibraryProductV2", "sampleEan", QZClient::VALUE_STRING},
    {"LibraryProductV2", "seriesTitle", QZClient::VALUE_STRING},
    {"LibraryProductV2", "shortSynopsis", QZClient::VALUE_STRING},
    {"LibraryProductV2", "soldBy", QZClient::VALUE_STRING},
    {"LibraryProductV2", "category", QZClient::VALUE_STRING},
    {"LibraryProductV2", "deliveryFrequency", QZClient::VALUE_STRING},
    {"LibraryProductV2", "subscriptionTitle", QZClient::VALUE_STRING},
    {"LibraryProductV2", "dateOfCurrentIssue", QZClient::VALUE_STRING},
    {"LibraryProductV2", "productType", QZClient::VALUE_INT},
    {"LibraryProductV2", "ratingCount", QZClient::VALUE_INT},
    {"LibraryProductV2", "fileSize", QZClient::VALUE_INT},
    {"LibraryProductV2", "pageCount", QZClient::VALUE_INT},
    {"LibraryProductV2", "publishedDate", QZClient::VALUE_TIME},
    {"LibraryProductV2", "avgRating", QZClient::VALUE_FLOAT},
    {"LibraryProductV2", "qz_sideloaded", QZClient::VALUE_BOOL},
    {"ContributorV1", "id", QZClient::VALUE_STRING},
    {"ContributorV1", "firstName", QZClient::VALUE_STRING},
    {"ContributorV1", "lastName", QZClient::VALUE_STRING},
    {"ContributorV1", "middleName", QZClient::VALUE_STRING},
    {"ContributorV1", "role", QZClient::VALUE_STRING},
    {"SupportContactInfoV1", "url", QZClient::VALUE_STRING},
    {"SupportContactInfoV1", "phone", QZClient::VALUE_STRING},
    {"SupportContactInfoV1", "email", QZClient::VALUE_STRING},
    {"ExtrasInfoV1", "versionName", QZClient::VALUE_STRING},
    {"ExtrasInfoV1", "supportedDeviceVersions", QZClient::VALUE_STRING},
    {"ExtrasInfoV1", "versionCode", QZClient::VALUE_INT},
    {"ExtrasInfoV1", "footprint", QZClient::VALUE_UINT64},
    {"ExtrasInfoV1", "requiresConnectivity", QZClient::VALUE_BOOL},
    {"LibraryItemStateV2", "ean", QZClient::VALUE_STRING},
    {"LibraryItemStateV2", "deliveryId", QZClient::VALUE_STRING},
    {"LibraryItemStateV2", "versionName", QZClient::VALUE_STRING},
    {"LibraryItemStateV2", "status", QZClient::VALUE_INT},
    {"LibraryItemStateV2", "lendStatus", QZClient::VALUE_INT},
    {"LibraryItemStateV2", "purchaseStatus", QZClient::VALUE_INT},
    {"LibraryItemStateV2", "versionCode", QZClient::VALUE_INT},
    {"LibraryItemStateV2", "downloadRestrictionCause", QZClient::VALUE_INT},
    {"LibraryItemStateV2", "qz_archivingState", QZClient::VALUE_INT},
    {"LibraryItemStateV2", "lastReadPositionModTime", QZClient::VALUE_TIME},
    {"LibraryItemStateV2", "lendable", QZClient::VALUE_BOOL},
    {"LibraryItemStateV2", "isComingSoon", QZClient::VALUE_BOOL},
    {"LibraryItemStateV2", "isDownloadable", QZClient::VALUE_BOOL},
    {"LendPartyInfo", "lendId", QZClient::VALUE_STRING},
    {"LendPartyInfo", "user", QZClient::VALUE_STRING},
    {"LendPartyInfo", "message", QZClient::VALUE_STRING},
    {"LendPartyInfo", "type", QZClient::VALUE_INT},
    {"LendPartyInfo", "started", QZClient::VALUE_TIME},
    {"LendPartyInfo", "expires", QZClient::VALUE_TIME},
    {"AnnotationV1", "ean", QZClient::VALUE_STRING},
    {"AnnotationV1", "style", QZClient::VALUE_STRING},
    {"AnnotationV1", "color", QZClient::VALUE_STRING},
    {"AnnotationV1", "tags", QZClient::VALUE_STRING},
    {"AnnotationV1", "note", QZClient::VALUE_STRING},
    {"AnnotationV1", "qz_highlightedText", QZClient::VALUE_STRING},
    {"AnnotationV1", "highlightedText", QZClient::VALUE_STRING},
    {"AnnotationV1", "pageNumber", QZClient::VALUE_STRING},
    {"AnnotationV1", "id", QZClient::VALUE_UINT64},
    {"AnnotationV1", "created", QZClient::VALUE_TIME},
    {"AnnotationV1", "modified", QZClient::VALUE_TIME},
    {"AnnotationV1", "noteAvailable", QZClient::VALUE_BOOL},
    {"AnnotationV1", "highlightedTextAvailable", QZClient::VALUE_BOOL},
    {"AnnotationPostitionV1", "startAbsOffset", QZClient::VALUE_STRING},
    {"AnnotationPostitionV1", "length", QZClient::VALUE_STRING},
    {"AnnotationPostitionV1", "endAbsOffset", QZClient::VALUE_STRING},
    {"LinkV1", "name", QZClient::VALUE_STRING},
    {"LinkV1", "url", QZClient::VALUE_STRING},
    {"LinkV1", "imageURL", QZClient::VALUE_STRING},
    {"LinkV1", "title", QZClient::VALUE_STRING},
    {"LinkV1", "description", QZClient::VALUE_STRING},
    {"BookMarkV1", "ean", QZClient::VALUE_STRING},
    {"BookMarkV1", "startAbs", QZClient::VALUE_STRING},
    {"BookMarkV1", "startAbsRmsdk", QZClient::VALUE_STRING},
    {"BookMarkV1", "style", QZClient::VALUE_STRING},
    {"BookMarkV1", "color", QZClient::VALUE_STRING},
    {"BookMarkV1", "snippet", QZClient::VALUE_STRING},
    {"BookMarkV1", "pageNumber", QZClient::VALUE_STRING},
    {"BookMarkV1", "id", QZClient::VALUE_UINT64},
    {"BookMarkV1", "created", QZClient::VALUE_TIME},
    {"BookMarkV1", "modified", QZClient::VALUE_TIME},
    {"ReadPositionV1", "ean", QZClient::VALUE_STRING},
    {"ReadPositionV1", "offsetRmsdk", QZClient::VALUE_STRING},
    {"ReadPositionV1", "chapter", QZClient::VALUE_STRING},
    {"ReadPositionV1", "pageNum", QZClient::VALUE_STRING},
    {"ReadPositionV1", "offset", QZClient::VALUE_STRING},
    {"ReadPositionV1", "id", QZClient::VALUE_UINT64},
    {"ReadPositionV1", "lastUpdated", QZClient::VALUE_TIME},
    {"ImageV1", "url", QZClient::VALUE_STRING},
    {"ImageV1", "altText", QZClient::VALUE_STRING},
    {"ImageV1", "height", QZClient::VALUE_INT},
    {"ImageV1", "width", QZClient::VALUE_INT},
    {"ImageV1", "imageType", QZClient::VALUE_INT},
    {"ProductV2", "ean", QZClient::VALUE_STRING},
    {"ProductV2", "formatCode", QZClient::VALUE_STRING},
    {"ProductV2", "productCode", QZClient::VALUE_STRING},
    {"ProductV2", "productSubTypeCode", QZClient::VALUE_STRING},
    {"ProductV2", "publisher", QZClient::VALUE_STRING},
    {"ProductV2", "sampleEan", QZClient::VALUE_STRING},
    {"ProductV2", "shortSynopsis", QZClient::VALUE_STRING},
    {"ProductV2", "soldBy", QZClient::VALUE_STRING},
    {"ProductV2", "browseMinutes", QZClient::VALUE_INT},
    {"ProductV2", "iOSBucketId", QZClient::VALUE_INT},
    {"ProductV2", "loanDays", QZClient::VALUE_INT},
    {"ProductV2", "productType", QZClient::VALUE_INT},
    {"ProductV2", "salesRank", QZClient::VALUE_INT},
    {"ProductV2", "fileSize", QZClient::VALUE_UINT64},
    {"ProductV2", "publishedDate", QZClient::VALUE_TIME},
    {"ProductV2", "listPrice", QZClient::VALUE_DOUBLE},
    {"ProductV2", "onlinePrice", QZClient::VALUE_DOUBLE},
    {"ProductV2", "availableForSale", QZClient::VALUE_BOOL},
    {"ProductV2", "isBrowsable", QZClient::VALUE_BOOL},
    {"ProductV2", "isComingSoon", QZClient::VALUE_BOOL},
    {"ProductV2", "isFreeProduct", QZClient::VALUE_BOOL},
    {"ProductV2", "isLendable", QZClient::VALUE_BOOL},
    {"ProductV2", "isMatureFlag", QZClient::VALUE_BOOL},
    {"ProductV2", "isRecentlyReleased", QZClient::VALUE_BOOL},
    {"ListSyncV1", "name", QZClient::VALUE_STRING},
    {"ListSyncV1", "description", QZClient::VALUE_STRING},
    {"ListSyncV1", "parentLuid", QZClient::VALUE_STRING},
    {"ListSyncV1", "metaData", QZClient::VALUE_STRING},
    {"ListSyncV1", "category", QZClient::VALUE_INT},
    {"ListSyncV1", "position", QZClient::VALUE_INT},
    {"ListSyncV1", "parentListId", QZClient::VALUE_UINT64},
    {"ListSyncV1", "modified_time", QZClient::VALUE_TIME},
    {"ListItemSyncV1", "ean", QZClient::VALUE_STRING},
    {"ListItemSyncV1", "description", QZClient::VALUE_STRING},
    {"ListItemSyncV1", "listpos", QZClient::VALUE_INT},
    {"ListItemSyncV1", "modified_time", QZClient::VALUE_TIME},
    {"ListItemSyncV1", "sideLoaded", QZClient::VALUE_BOOL},
};

}  // namespace

// Builds m_valueTypes in two layers, the built-in rows first and the rows of the open database
// after them. The order matters: a stored row for the same class and field replaces the built-in
// type, and swapping the two loops would reverse that.
ReturnCode Librarian::initValueTypesTable() {
    // Held until the function returns, because the map is first emptied and then refilled; another
    // holder of the same lock therefore never meets it half built.
    ScopedLock lock(this);
    // The types are this file's: those of a file open before would not be recorded in it.
    m_valueTypes.clear();
    for (const BuiltInType& entry : kBuiltInTypes) {
        m_valueTypes[entry.className][entry.field] = entry.type;
    }
    RowsMap stored;
    {
        // The inner block ends the transaction object as soon as the rows are in memory; merging
        // them into the map below needs no database.
        DataStore::DataStoreAutoTransaction ds(false);
        ds->readAllEx("SELECT * FROM " + SQLText::quoteIdentifier(m_valueTypesTableName), stored,
                      "id");
    }
    for (auto& row : stored) {
        const std::string& className = row.second["class"];
        const std::string& field = row.second["field"];
        // The type is stored as the decimal text of its enum number, so "7" gives VALUE_BOOL. Text
        // that does not start with a number makes atoi return 0, which is VALUE_NONE, the same as
        // an unknown type.
        int value = std::atoi(row.second["value"].c_str());
        // Keeps the cast below within the enum: "8" or "-1" becomes VALUE_NONE. The test relies on
        // VALUE_NONE and VALUE_BOOL being the lowest and highest numbers, so a type added after
        // VALUE_BOOL needs this bound moved, or its stored rows would load as VALUE_NONE.
        if (value < QZClient::VALUE_NONE || value > QZClient::VALUE_BOOL) {
            value = QZClient::VALUE_NONE;
        }
        // Plain assignment, not an insert that keeps what is there: this is what lets a stored row
        // take the place of a built-in one.
        m_valueTypes[className][field] = static_cast<QZClient::QZValueType>(value);
    }
    // Raised once, after the map is complete. setValueType raises the same counter for a single
    // entry, so a number remembered from before a reload or a newly learnt type no longer matches.
    ++m_valueTypesGeneration;
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// The lookup without side effects: it uses find rather than operator[], so asking for an unknown
// pair adds nothing to the map and writes nothing. VALUE_NONE therefore means either that the pair
// is unknown or that it is recorded without a type yet; getValueType is the variant that records
// it.
QZClient::QZValueType Librarian::findValueType(const std::string& className,
                                               const std::string& field) const {
    auto table = m_valueTypes.find(className);
    if (table == m_valueTypes.end()) {
        return QZClient::VALUE_NONE;
    }
    auto type = table->second.find(field);
    return type == table->second.end() ? QZClient::VALUE_NONE : type->second;
}

// Returns a pointer into m_valueTypes, not a copy, or null when the class has no entry. Fields
// learnt later for the class show through it, but the clear() in initValueTypesTable destroys what
// it points to, so it must not be kept across a reload.
const std::map<std::string, QZClient::QZValueType>* Librarian::findValueTypes(
    const std::string& className) const {
    auto table = m_valueTypes.find(className);
    return table == m_valueTypes.end() ? nullptr : &table->second;
}

// A lookup that also learns. The first request for an unknown pair goes through setValueType,
// which stores it as VALUE_NONE, so what looks like a read can write a row; later requests are
// answered from the map. A real type given to setValueType afterwards then updates that row.
QZClient::QZValueType Librarian::getValueType(const std::string& className,
                                              const std::string& field) {
    auto table = m_valueTypes.find(className);
    if (table != m_valueTypes.end()) {
        auto type = table->second.find(field);
        if (type != table->second.end()) {
            return type->second;
        }
    }
    // For a class whose name starts with "qz_" this call returns without doing anything. The
    // operator[] below then creates the entry, and a newly created enum value is zero, which is
    // VALUE_NONE, so both routes give the same answer.
    setValueType(className, field, QZClient::VALUE_NONE);
    // The internal tables are never recorded in the database, but the lookup enters them here.
    return m_valueTypes[className][field];
}

// Records a type in the map and the database, moving only from less to more known: an absent pair
// takes whatever is given, a VALUE_NONE entry takes a real type, and a real type stays. For
// example, passing VALUE_INT for the built-in VALUE_UINT64 of ProductV2 fileSize changes nothing.
void Librarian::setValueType(const std::string& className, const std::string& field,
                             QZClient::QZValueType type) {
    // Only the class name is tested, so a field such as qz_sideloaded of an ordinary class is
    // still recorded. Names shorter than three characters are fine: compare uses what is there,
    // and "qz" or an empty name does not match.
    if (className.compare(0, 3, "qz_") == 0) {
        return;
    }
    auto& fields = m_valueTypes[className];
    auto found = fields.find(field);
    bool known = found != fields.end();
    // Past this point the pair is either new or held as VALUE_NONE with a real type to replace it.
    // Setting VALUE_NONE again also stops here, which spares a write and a generation change.
    if (known && (found->second != QZClient::VALUE_NONE || type == QZClient::VALUE_NONE)) {
        return;
    }
    // Declared before the map changes and alive to the end of the function, so the statement and
    // followedWrite both run while it is open.
    DataStore::DataStoreAutoTransaction ds(true);
    fields[field] = type;
    ++m_valueTypesGeneration;
    // The enum's number is what lands in the database and what initValueTypesTable reads back.
    // Renumbering QZValueType would therefore change the meaning of rows already stored.
    std::string value = std::to_string(static_cast<int>(type));
    const std::string table = SQLText::quoteIdentifier(m_valueTypesTableName);
    // The value-type table holds no object a batch's view knows.
    bool held = batchHolds();
    // known was taken before the entry was set above; looking the field up again here would find
    // it every time and choose UPDATE for a row that does not exist. The values are bound, while
    // the table name is quoted into the text because SQL cannot bind an identifier.
    if (!known) {
        ds->execute("INSERT INTO " + table + " (class, field, value) VALUES (?, ?, ?)",
                    {className, field, value});
    } else {
        ds->execute("UPDATE " + table + " SET value = ? WHERE class = ? AND field = ?",
                    {value, className, field});
    }
    // Gets the batch state as it was before the statement ran, which is why held is read above and
    // not asked for here.
    followedWrite(held);
}

// Returns a copy, so later changes to the map do not reach the caller. For an unknown class
// operator[] leaves an empty entry behind, after which findValueTypes returns a pointer to an
// empty map instead of null; nothing is written to the database.
std::map<std::string, QZClient::QZValueType> Librarian::getValueTypesForTable(
    const std::string& className) {
    return m_valueTypes[className];
}

}  // namespace QZInternal
