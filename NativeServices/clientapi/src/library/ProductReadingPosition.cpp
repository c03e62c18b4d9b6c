// A product's reading position: one record per product, found or made on demand.
#include "IDGen.h"
#include "Librarian.h"
#include "Logger.h"
#include "Product.h"
#include "SearchIndexes.h"
#include "TimeService.h"

namespace QZClient {

using QZInternal::Librarian;

ReadingPosition Product::readingPosition() {
    std::string uid = GetCacheField(m_ean, ProductCacheTable::kReadPosition);
    if (!uid.empty()) {
        return ReadingPosition(uid);
    }
    // The clock first: made for the first time, it reads its metrics from the store under its
    // creation lock, so it must not be made under the librarian lock held below.
    TimeService* clock = TimeService::GetInstance();
    // Searched and made under one hold, so that two threads missing at once make one record.
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    uid = GetCacheField(m_ean, ProductCacheTable::kReadPosition);
    if (!uid.empty()) {
        return ReadingPosition(uid);
    }
    SearchIndexes::Ensure(lib);
    auto findLive = [&lib](const std::string& ean) {
        const std::string& type = ObjectTypes::ReadingPosition;
        QZInternal::FindCriteria criteria(type, ReadingPositionParams::ean, ean);
        criteria.add(type, "qz_deleted", "0");
        return lib.findFirst(criteria);
    };
    // A placeholder state has no EAN; searching for an empty one would take any position row
    // without an EAN for this product's.
    std::string stateEan = state()[LibraryItemStateParams::ean].getString();
    if (!stateEan.empty()) {
        uid = findLive(stateEan);
    }
    if (uid.empty()) {
        uid = findLive(m_ean);
    }
    if (!uid.empty()) {
        SetCacheReadPositionUid(m_ean, uid);
        return ReadingPosition(uid);
    }

    QZUtil::Logger::log("Client", QZUtil::kLogLevel_Info, __FILE__, __LINE__, "readingPosition",
                        "can't find ReadPosition with EAN=%s, so creating new one", m_ean.c_str());
    // Its row is made by the first write and stored by the commit below.
    ReadingPosition position("");
    position[ReadingPositionParams::id] = static_cast<unsigned long long>(idGen.GetNumericID());
    position[ReadingPositionParams::ean] = m_ean;
    position[ReadingPositionParams::lastUpdated].setTimeMS(clock->GetTime());
    if (item().getIsSideloaded()) {
        position[ReadingPositionParams::isSideloaded] = true;
    }
    ReturnCode rc = lib.commit(true);
    if (rc.failed()) {
        rc.Log("Client", QZUtil::kLogLevel_Error);
    }
    SetCacheReadPositionUid(m_ean, position.GetID());
    return position;
}

}  // namespace QZClient
