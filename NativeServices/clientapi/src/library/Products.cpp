// Counting and finding products, sideloading a book file, removing products.
#include "Products.h"

#include "File.h"
#include "IDGen.h"
#include "Librarian.h"
#include "Logger.h"
#include "StringUtils.h"
#include "TimeService.h"

namespace QZClient {

using QZInternal::Librarian;

namespace {

ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

int64_t timeOrNow(int64_t time) {
    return time != 0 ? time : TimeService::GetInstance()->GetTime();
}

// The library item still stored with this identifier and, for live, not marked deleted.
bool itemStored(Librarian& lib, const std::string& uid, bool live) {
    QZInternal::FindCriteria criteria(ObjectTypes::LibraryItem, "qz_uid", uid);
    if (live) {
        criteria.add(ObjectTypes::LibraryItem, "qz_deleted", "0");
    }
    return !lib.findFirst(criteria).empty();
}

// Both removals: the checks before the lock, then the records (hard or soft), the commit, and
// the file only once the records are gone for good and committed.
ReturnCode removeProduct(Product& product, bool forGood, int line) {
    const std::string ean = product.getEan();
    if (ean.empty()) {
        ReturnCode refused(kReturnCode_IllegalArgumentException, __FILE__, line);
        refused.Log("Products", QZUtil::kLogLevel_Error);
        return refused;
    }
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    std::string assetPath = product[ProductParams::assetPath].getString();
    std::string uid = product.GetID();
    if (uid.empty()) {
        return ReturnCode(kReturnCode_NotFoundException, __FILE__, line);
    }
    if (forGood) {
        lib.removeFamily(ObjectTypes::LibraryItem, uid);
        for (const std::string& type :
             {ObjectTypes::LibraryItemState, ObjectTypes::ReadingPosition}) {
            const std::string& field =
                type == ObjectTypes::ReadingPosition ? ReadingPositionParams::ean : "qz_ean";
            std::string found = lib.findFirst(QZInternal::FindCriteria(type, field, ean));
            if (!found.empty()) {
                lib.removeFamily(type, found);
            }
        }
    } else {
        lib.markDeleted(ObjectTypes::LibraryItem, uid, true);
    }
    ReturnCode committed = lib.commit(true);
    Product::DeleteFromCache(ean);
    if (committed.failed()) {
        committed.Log("Products", QZUtil::kLogLevel_Error);
        return committed;
    }
    // The store reports no failure of its own removals: look whether the item is gone.
    if (itemStored(lib, uid, !forGood)) {
        ReturnCode kept(kReturnCode_DataStoreException, __FILE__, __LINE__);
        kept.m_info = "the library item is still stored; the product's file is kept";
        kept.Log("Products", QZUtil::kLogLevel_Error);
        return kept;
    }
    if (!assetPath.empty()) {
        QZUtil::File::deleteFile(assetPath.c_str());
    }
    return ok();
}

}  // namespace

int32_t Products::Count(const SearchCriteria& criteria) const {
    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    return guard.getLib().getCount(criteria);
}

std::list<Product> Products::Find(const SearchCriteria& criteria, const SortCriteria& sort) const {
    std::list<Product> products;
    if (criteria.m_from.empty()) {
        return products;
    }
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    QZInternal::DBTable& items = lib[ObjectTypes::LibraryItem];
    const std::list<std::string> uids = lib.search(criteria, sort).second;
    // Each product listed is looked up in the product cache next, often all of a large
    // library: room for them at once rather than rehashing the cache again and again.
    Product::ReserveCache(uids.size());
    const QZInternal::DBTable::Rows& cached = items.getRows();
    size_t left = uids.size();
    bool told = false;
    for (const std::string& uid : uids) {
        // A row cached already is taken in one lookup (most of a library listed again).
        QZInternal::DBRow* row = cached.rowOf(uid);
        if (!row && !told) {
            // The first item not cached: the rest are likely not either, and reading the table
            // in one statement may cost less than looking them up one by one.
            items.expectLookups(left);
            told = true;
        }
        --left;
        if (!row) {
            // A state without its item gives a product without EAN; no empty item row is made.
            if (!items.hasRow(uid)) {
                products.push_back(Product(std::string()));
                continue;
            }
            row = &items[uid];
        }
        QZInternal::DBRow& item = *row;
        // A soft-deleted product keeps its state row as it was: its item decides.
        if (item["qz_deleted"].getInt() != 1) {
            products.push_back(Product(item["qz_ean"].getString()));
        }
    }
    return products;
}

ReturnCode Products::Find(const std::string& ean, Product& product) const {
    Product found(ean);
    if (!found.hasItem()) {
        return ReturnCode(kReturnCode_NotFoundException, __FILE__, __LINE__);
    }
    product = found;
    return ok();
}

ReturnCode Products::RemoveProduct(Product& product) {
    return removeProduct(product, false, __LINE__);
}

ReturnCode Products::RemoveSideLoadedContent(Product& product) {
    return removeProduct(product, true, __LINE__);
}

ReturnCode Products::AddSideLoadedContent(const std::string& path, Product& product, int64_t time) {
    if (path.empty()) {
        return ReturnCode(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
    }
    // Hashed before the lock is taken: a large file takes a while.
    std::string ean = product.getEan();
    if (ean.empty()) {
        ean = QZUtil::makeQZHashWithFileDataAtPath(path);
    }
    if (ean.empty()) {
        ReturnCode refused(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
        refused.Log("Products", QZUtil::kLogLevel_Error);
        return refused;
    }
    QZ_LOG("Products", QZUtil::kLogLevel_Debug, "Created hash-ean %s from %s", ean.c_str(),
           path.c_str());
    // Read before the lock: the time service's start-up takes the librarian lock inside its own.
    const int64_t added = timeOrNow(time);

    // The duplicate test and the writes are one unit for every other user of the store.
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    if (Product(ean).hasItem()) {
        QZ_LOG("Products", QZUtil::kLogLevel_Warn,
               "Attempted to sideload item that already exists in db with hash-ean %s",
               ean.c_str());
        return ReturnCode(kReturnCode_FilesExistsException, __FILE__, __LINE__);
    }

    namespace I = LibraryItemParams;
    LibraryItem item(std::string{});
    item[I::isSideloaded] = true;
    item["qz_ean"] = ean;
    item[I::productEan] = ean;
    item[ProductParams::assetPath] = path;
    item[I::dateAdded].setTimeMS(added);
    item[I::purchaseStatus] = 1;
    item[I::deliveryId] = ean;
    item["guid"] = ean;
    item[I::isSampleEan] = false;
    item[I::isSubscription] = false;
    Product::SetCacheUid(ean, item.GetID());

    namespace P = LibraryProductParams;
    LibraryProduct info = item.item();
    info["qz_sideloaded"] = true;
    info[P::ean] = ean;
    info[P::productType] = 1;
    info[P::publishedDate].setTimeMS(added);
    QZUtil::File file;
    if (file.open(path.c_str(), true, false)) {
        info[P::fileSize] = static_cast<unsigned long long>(file.getSize());
        file.close();
    }
    Product::SetCacheInfoUid(ean, info.GetID());

    namespace S = LibraryItemStateParams;
    LibraryItemState state(item.GetID());
    state["qz_sideloaded"] = true;
    state["qz_ean"] = ean;
    state[S::ean] = ean;
    state[S::deliveryId] = ean;
    state["guid"] = ean;
    state[S::isDownloadable] = false;
    state[S::isLendable] = false;
    state[S::lendStatus] = 0;
    state[S::purchaseStatus] = 1;
    state[S::status] = static_cast<int>(DISPLAY_ACTIVE);
    Product::SetCacheStateUid(ean, state.GetID());

    ReturnCode committed = lib.commit(true);
    if (committed.failed()) {
        // Left pending in the row cache, as a refused note is; the caller's product stays.
        Product::DeleteFromCache(ean);
        committed.Log("Products", QZUtil::kLogLevel_Error);
        return committed;
    }
    product = Product(ean);
    QZ_LOG("Products", QZUtil::kLogLevel_Debug, "Sideloaded item with hash-ean %s created",
           ean.c_str());
    return ok();
}

}  // namespace QZClient
