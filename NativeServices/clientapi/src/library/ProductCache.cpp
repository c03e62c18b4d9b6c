// The process-wide cache from EAN to the identifiers of the product's records.
#include "Product.h"

namespace QZClient {

ProductCacheTable Product::s_cache;
// Guards s_cache. The functions below hold it for one call on the table and take no other lock
// inside, so a caller may already hold the librarian lock, as Product::readingPosition does.
QZUtil::CriticalSection Product::s_cacheCS;

// The six setters below end here. An empty EAN is ignored, as it would make one entry shared by
// products that lack one. An empty uid is stored and leaves the field unset.
void Product::SetCacheField(const std::string& ean, CacheField field, const std::string& uid) {
    if (ean.empty()) {
        return;
    }
    QZUtil::AutoScopedCriticalSection lock(s_cacheCS);
    s_cache.set(ean, field, uid);
}

void Product::SetCacheUid(const std::string& ean, const std::string& uid) {
    SetCacheField(ean, ProductCacheTable::kItem, uid);
}

void Product::SetCacheStateUid(const std::string& ean, const std::string& uid) {
    SetCacheField(ean, ProductCacheTable::kState, uid);
}

void Product::SetCacheInfoUid(const std::string& ean, const std::string& uid) {
    SetCacheField(ean, ProductCacheTable::kInfo, uid);
}

void Product::SetCacheReadPositionUid(const std::string& ean, const std::string& uid) {
    SetCacheField(ean, ProductCacheTable::kReadPosition, uid);
}

void Product::SetCacheSmallImageUid(const std::string& ean, const std::string& uid) {
    SetCacheField(ean, ProductCacheTable::kSmallImage, uid);
}

void Product::SetCacheLargeImageUid(const std::string& ean, const std::string& uid) {
    SetCacheField(ean, ProductCacheTable::kLargeImage, uid);
}

// The text is copied while the lock is held. An empty result means no entry or an unset field, and
// callers such as readingPosition then search the store.
std::string Product::GetCacheField(const std::string& ean, CacheField field) {
    QZUtil::AutoScopedCriticalSection lock(s_cacheCS);
    return s_cache.get(ean, field);
}

// One hold covers all six fields, so no setter falls between them.
ProductCacheEntry Product::GetCacheEntry(const std::string& ean) {
    QZUtil::AutoScopedCriticalSection lock(s_cacheCS);
    return s_cache.entry(ean);
}

void Product::ReserveCache(size_t products) {
    QZUtil::AutoScopedCriticalSection lock(s_cacheCS);
    s_cache.reserve(products);
}

void Product::DeleteFromCache(const std::string& ean) {
    if (ean.empty()) {
        return;
    }
    QZUtil::AutoScopedCriticalSection lock(s_cacheCS);
    s_cache.erase(ean);
}

}  // namespace QZClient
