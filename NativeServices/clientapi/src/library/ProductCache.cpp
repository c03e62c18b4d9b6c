// The process-wide cache from EAN to the identifiers of the product's records.
#include "Product.h"

namespace QZClient {

std::unordered_map<std::string, ProductCacheEntry> Product::s_cache;
QZUtil::CriticalSection Product::s_cacheCS;

void Product::SetCacheField(const std::string& ean, CacheField field, const std::string& uid) {
    if (ean.empty()) {
        return;
    }
    QZUtil::AutoScopedCriticalSection lock(s_cacheCS);
    s_cache[ean].*field = uid;
}

void Product::SetCacheUid(const std::string& ean, const std::string& uid) {
    SetCacheField(ean, &ProductCacheEntry::itemUid, uid);
}

void Product::SetCacheStateUid(const std::string& ean, const std::string& uid) {
    SetCacheField(ean, &ProductCacheEntry::stateUid, uid);
}

void Product::SetCacheInfoUid(const std::string& ean, const std::string& uid) {
    SetCacheField(ean, &ProductCacheEntry::infoUid, uid);
}

void Product::SetCacheReadPositionUid(const std::string& ean, const std::string& uid) {
    SetCacheField(ean, &ProductCacheEntry::readPositionUid, uid);
}

void Product::SetCacheSmallImageUid(const std::string& ean, const std::string& uid) {
    SetCacheField(ean, &ProductCacheEntry::smallImageUid, uid);
}

void Product::SetCacheLargeImageUid(const std::string& ean, const std::string& uid) {
    SetCacheField(ean, &ProductCacheEntry::largeImageUid, uid);
}

std::string Product::GetCacheField(const std::string& ean, CacheField field) {
    QZUtil::AutoScopedCriticalSection lock(s_cacheCS);
    auto found = s_cache.find(ean);
    return found == s_cache.end() ? std::string() : found->second.*field;
}

ProductCacheEntry Product::GetCacheEntry(const std::string& ean) {
    QZUtil::AutoScopedCriticalSection lock(s_cacheCS);
    auto found = s_cache.find(ean);
    return found == s_cache.end() ? ProductCacheEntry() : found->second;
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
