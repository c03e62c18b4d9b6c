// The library's handle on one product, addressed by its EAN and holding nothing else. It finds
// the product's library item, item state and catalogue record on demand (through a process-wide
// cache of their identifiers), routes a product field name to the record that holds it, and
// lists, adds and removes the product's notes and bookmarks. A missing item or state is answered
// with a new temporary placeholder record, so lookups never fail.
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "Annotation.h"
#include "Bookmark.h"
#include "CallbackBase.h"
#include "Category.h"
#include "CriticalSection.h"
#include "EditorialReview.h"
#include "LibraryItem.h"
#include "LibraryItemState.h"
#include "ProductCacheEntry.h"
#include "ProductCacheTable.h"
#include "ProductDownloadInfo.h"
#include "ReadingPosition.h"
#include "ReturnCode.h"

namespace QZClient {

class Product {
  public:
    // Fills the routing map on first use; reads and makes no record.
    explicit Product(const std::string& ean);

    const std::string& getEan() const { return m_ean; }

    // Writes the 40 routing entries into the map.
    static void initParamMap(std::map<std::string, ProductParams::DataStore>& params);
    // The field on the record that holds it: item, state or catalogue record; names the map
    // does not know (such as "AssetPath") go to the item.
    QZValue operator[](const std::string& name);
    // The field names of item, state and catalogue record together.
    std::set<std::string> getKeys();

    // Identifiers of the live item and state, or empty.
    std::string GetID() const;
    std::string getStateUid() const;
    bool hasItem() const { return !GetID().empty(); }
    bool hasState() const { return !getStateUid().empty(); }

    // The records; a missing item or state is a fresh placeholder ("qz_temp") each time, and a
    // missing item logs an ERROR line.
    LibraryItem item();
    LibraryItemState state();
    // The catalogue record below the item, made and linked when missing.
    LibraryProduct info();
    bool hasInfo();

    // The images below the catalogue record's image pair: the first two make what is missing,
    // the tests make at most the pair.
    Image largeImage();
    Image smallImage();
    bool hasLargeImage();
    bool hasSmallImage();

    ReturnCode getEditorialReviewList(std::list<EditorialReview>& reviews);
    ReturnCode getCategoryList(std::list<Category>& categories);
    template <typename T>
    ReturnCode getChildrenList(const std::string& parentType, const std::string& childType,
                               std::list<T>& children);

    // Handed to the catalogue record.
    ReturnCode getContributors(std::list<Contributor>& contributors);
    ReturnCode addContributors(const std::list<Contributor>& contributors);
    ReturnCode removeContributors(const std::list<Contributor>& contributors);
    ReturnCode getTitles(std::list<std::string>& titles);
    ReturnCode setTitles(const std::list<std::string>& titles);

    // The product's live notes and bookmarks in identifier order, appended; 1005 when none.
    ReturnCode getAnnotations(std::list<Annotation>& annotations);
    ReturnCode getBookmarks(std::list<Bookmark>& bookmarks);
    // Stamps the EAN, equal creation and change times and the sideloaded marks, and commits;
    // 1008 without a live library item (the record is left as it was), or the failed commit.
    ReturnCode AddAnnotation(Annotation annotation);
    ReturnCode AddBookmark(Bookmark bookmark);
    // Marks the record and everything below it deleted (their links stay).
    ReturnCode RemoveAnnotation(const Annotation& annotation);
    ReturnCode RemoveBookmark(const Bookmark& bookmark);

    // The product's reading position: cached, else found by EAN, else made and stored.
    ReadingPosition readingPosition();

    // "status" 3 (archived) or 1 on the state, with the request kept in "qz_archivingState"
    // until the service confirms it; the library objects are queued for synchronisation unless
    // the product is sideloaded. Not committed; always 1000.
    ReturnCode Archive();
    ReturnCode Unarchive();

    // Lending through the service; the objects its reply carries are merged into the store at
    // once. Lend refuses an empty recipient (1007) before anything is sent.
    ReturnCode Lend(const std::string& recipientEmail, const std::string& lendMessage);
    // output: the EAN the accepted lend concerns (the reply's, else this product's).
    ReturnCode AcceptLendOffer(const std::string& ean, std::string& output);
    ReturnCode RejectLendOffer();
    ReturnCode ReturnLend();

    // Fetches the full synopsis into the catalogue record's "synopsis" when the reply is for
    // the item's "productEan"; the next commit of the store saves it.
    ReturnCode GetFullSynopsis();

    // Fetches the product's file from the first address the service gives for its delivery id
    // into the asset's suggested file name plus the address's extension, and names it in
    // "AssetPath". The callback sees the transfer's progress and headers, may stop it, and
    // hears the result once, just before it is returned.
    ReturnCode Download(ProductDownloadInfo& info, const CallbackBase& callback);

    // The cache, class-wide. Writes and deletes of an empty EAN do nothing.
    static void SetCacheUid(const std::string& ean, const std::string& uid);
    static void SetCacheStateUid(const std::string& ean, const std::string& uid);
    static void SetCacheInfoUid(const std::string& ean, const std::string& uid);
    static void SetCacheReadPositionUid(const std::string& ean, const std::string& uid);
    static void SetCacheSmallImageUid(const std::string& ean, const std::string& uid);
    static void SetCacheLargeImageUid(const std::string& ean, const std::string& uid);
    static ProductCacheEntry GetCacheEntry(const std::string& ean);
    static void DeleteFromCache(const std::string& ean);
    // Room in the cache for that many products, for a caller about to list them.
    static void ReserveCache(size_t products);

    // Guarded by s_cacheCS, which is held for one access and takes no other lock under it.
    // Hashed, not ordered: every field of every product listed looks its EAN up here, and a
    // search tree's cost per lookup grew with the library; flat, so that a lookup reads one
    // slot and not a node and three texts apart.
    static ProductCacheTable s_cache;
    static QZUtil::CriticalSection s_cacheCS;

  private:
    typedef ProductCacheTable::Field CacheField;
    static void SetCacheField(const std::string& ean, CacheField field, const std::string& uid);
    // One field of the EAN's entry (empty without one), copied under the lock: a lookup needs
    // no copy of the other five.
    static std::string GetCacheField(const std::string& ean, CacheField field);
    // The cached identifier, else the first live record of the type with the EAN (cached).
    std::string findRecord(CacheField field, const std::string& type) const;
    template <typename View>
    View recordOrPlaceholder(const std::string& uid);
    Image image(CacheField field, bool small);
    bool hasImage(CacheField field, bool small);

    std::string m_ean;
};

}  // namespace QZClient
