// Construction, field routing, record lookups, images, child lists, titles and contributors.
#include "Product.h"

#include <mutex>

#include "Librarian.h"
#include "Logger.h"
#include "RecordLinks.h"
#include "SearchIndexes.h"

namespace QZClient {

using QZInternal::Librarian;

namespace {

ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// Logs the caller's function name, so the line shows which lookup missed the item; the source
// position is that of this helper.
void logMissingItem(const char* function, const std::string& ean) {
    QZUtil::Logger::log("Client", QZUtil::kLogLevel_Error, __FILE__, __LINE__, function,
                        "Can't find LibraryProductV2 with ean=%s", ean.c_str());
}

}  // namespace

Product::Product(const std::string& ean) : m_ean(ean) {
    // The first products may be made on several threads at once.
    static std::once_flag filled;
    // Threads that arrive during the filling wait for it to finish, so no constructor returns
    // while the map is half filled. The empty check leaves a map alone that was filled earlier
    // through initParamMap.
    std::call_once(filled, [] {
        if (ProductParams::params.empty()) {
            initParamMap(ProductParams::params);
        }
    });
}

void Product::initParamMap(std::map<std::string, ProductParams::DataStore>& params) {
    const ProductParams::DataStore item = ProductParams::DATASTORE_ITEM;
    const ProductParams::DataStore state = ProductParams::DATASTORE_STATE;
    const ProductParams::DataStore info = ProductParams::DATASTORE_INFO;
    namespace I = LibraryItemParams;
    namespace S = LibraryItemStateParams;
    namespace P = LibraryProductParams;
    // The table holds pointers to the name constants, which spares copying 40 strings before they
    // become map keys.
    const std::pair<const std::string*, ProductParams::DataStore> routes[] = {
        {&I::dateAdded, item},
        {&I::purchaseStatus, item},
        {&I::isSubscription, item},
        {&I::subscriptionId, item},
        {&I::subscriptionEan, item},
        {&I::deliveryId, item},
        {&I::isSampleEan, item},
        {&I::productEan, item},
        {&I::isSideloaded, item},
        {&P::productType, info},
        {&P::deliveryFrequency, info},
        {&P::productCode, info},
        {&P::productSubTypeCode, info},
        {&P::formatCode, info},
        {&P::fileSize, info},
        {&P::pageCount, info},
        {&P::titles, info},
        {&P::subscriptionTitle, info},
        {&P::seriesTitle, info},
        {&P::publisher, info},
        {&P::publishedDate, info},
        {&P::category, info},
        {&P::ratingCount, info},
        {&P::avgRating, info},
        {&P::shortSynopsis, info},
        {&P::sampleEan, info},
        {&P::soldBy, info},
        {&P::isbn, info},
        {&P::dateOfCurrentIssue, info},
        // "ean" names fields of the state and the catalogue record; the state's is the one.
        {&P::ean, state},
        {&S::isLendable, state},
        {&S::status, state},
        {&S::lendStatus, state},
        {&S::isComingSoon, state},
        {&S::isDownloadable, state},
        {&S::versionCode, state},
        {&S::versionName, state},
        {&S::downloadRestrictionCause, state},
        {&S::lastReadPositionModTime, state},
        {&S::qz_archivingState, state},
    };
    for (const auto& route : routes) {
        // Assignment lets a later row win over an earlier one with the same text, and lets the
        // method run again on a filled map without harm to its entries.
        params[*route.first] = route.second;
    }
}

QZValue Product::operator[](const std::string& name) {
    // Uses find because indexing the map would insert unknown names into a map that all products
    // share without a lock.
    auto found = ProductParams::params.find(name);
    ProductParams::DataStore where =
        found == ProductParams::params.end() ? ProductParams::DATASTORE_ITEM : found->second;
    // The record is looked up anew for each access: S::status leads to the state, P::publisher to
    // the catalogue record. Reading a catalogue field can therefore create that record, since
    // info() makes a missing one.
    switch (where) {
        case ProductParams::DATASTORE_STATE:
            return state()[name];
        case ProductParams::DATASTORE_INFO:
            return info()[name];
        case ProductParams::DATASTORE_ITEM:
            break;
    }
    return item()[name];
}

std::set<std::string> Product::getKeys() {
    std::set<std::string> keys = item().getKeys();
    // The braced list holds copies of both key sets for the length of the loop. A name found on
    // several records appears once in the result.
    for (const std::set<std::string>& more : {state().getKeys(), info().getKeys()}) {
        keys.insert(more.begin(), more.end());
    }
    return keys;
}

// ---------------------------------------------------------------------------------------------
// Record lookups

std::string Product::findRecord(CacheField field, const std::string& type) const {
    // A cached identifier is returned without asking the store again, so the cache entry has to be
    // replaced or cleared when another record takes over for this EAN.
    std::string uid = GetCacheField(m_ean, field);
    if (!uid.empty()) {
        return uid;
    }
    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    // The indexes have to exist before the search by EAN, which runs whenever the cache has no
    // identifier.
    SearchIndexes::Ensure(guard);
    // Both conditions must hold, so a record marked deleted is passed over even when its EAN
    // matches.
    QZInternal::FindCriteria criteria(type, "qz_ean", m_ean);
    criteria.add(type, "qz_deleted", "0");
    uid = guard.getLib().findFirst(criteria);
    // Also an empty result, so that the next lookup searches again.
    SetCacheField(m_ean, field, uid);
    return uid;
}

// The library item's identifier stands for the product as a whole; an empty result means there is
// no live item.
std::string Product::GetID() const {
    return findRecord(ProductCacheTable::kItem, ObjectTypes::LibraryItem);
}

std::string Product::getStateUid() const {
    return findRecord(ProductCacheTable::kState, ObjectTypes::LibraryItemState);
}

template <typename View>
View Product::recordOrPlaceholder(const std::string& uid) {
    // With an empty identifier the view stands for a new record, so two lookups of a missing item
    // give two different placeholders.
    View view(uid);
    if (uid.empty()) {
        // Never synchronised and flushed with the other temporary rows; not cached, so the
        // next lookup looks again.
        view["qz_temp"] = true;
    }
    return view;
}

// The log depends on the identifier searched for and not on the view, because the caller gets a
// usable view in both cases.
LibraryItem Product::item() {
    std::string uid = GetID();
    LibraryItem view = recordOrPlaceholder<LibraryItem>(uid);
    if (uid.empty()) {
        logMissingItem("item", m_ean);
    }
    return view;
}

// A missing state gives a placeholder as well, but without a log line, unlike a missing item.
LibraryItemState Product::state() {
    return recordOrPlaceholder<LibraryItemState>(getStateUid());
}

LibraryProduct Product::info() {
    // A cached identifier leads straight to the catalogue record and skips the lookup of the
    // library item.
    std::string uid = GetCacheField(m_ean, ProductCacheTable::kInfo);
    if (!uid.empty()) {
        return LibraryProduct(uid);
    }
    // The outer item() finds the library item, the second one goes from there to its catalogue
    // record and makes it when missing.
    LibraryProduct record = item().item();
    SetCacheInfoUid(m_ean, record.GetID());
    return record;
}

bool Product::hasInfo() {
    if (!GetCacheField(m_ean, ProductCacheTable::kInfo).empty()) {
        return true;
    }
    // Asks the item for the identifier alone, so that testing does not create a catalogue record
    // as info() would. An empty result written to the cache keeps the next call searching.
    std::string uid = item().getItemUid();
    SetCacheInfoUid(m_ean, uid);
    return !uid.empty();
}

// ---------------------------------------------------------------------------------------------
// Images

Image Product::image(CacheField field, bool small) {
    // The field and the flag have to name the same size, as the four callers below ensure;
    // otherwise one size's identifier would be cached under the other.
    std::string uid = GetCacheField(m_ean, field);
    if (uid.empty()) {
        // Each step down makes what is missing: catalogue record, image pair, then the image of
        // the wanted size. Later calls take the image's identifier from the cache and skip the
        // whole path.
        ImagePair pair = info().image();
        uid = (small ? pair.smallImage() : pair.largeImage()).GetID();
        SetCacheField(m_ean, field, uid);
    }
    return Image(uid);
}

bool Product::hasImage(CacheField field, bool small) {
    if (!GetCacheField(m_ean, field).empty()) {
        return true;
    }
    // Goes down to the image pair and merely asks it for the identifier, so the test does not make
    // an image. A found identifier is cached and also serves image().
    std::string uid = info().image().getImageUid(small);
    SetCacheField(m_ean, field, uid);
    return !uid.empty();
}

Image Product::largeImage() {
    return image(ProductCacheTable::kLargeImage, false);
}

Image Product::smallImage() {
    return image(ProductCacheTable::kSmallImage, true);
}

bool Product::hasLargeImage() {
    return hasImage(ProductCacheTable::kLargeImage, false);
}

bool Product::hasSmallImage() {
    return hasImage(ProductCacheTable::kSmallImage, true);
}

// ---------------------------------------------------------------------------------------------
// Child lists, titles and contributors

template <typename T>
ReturnCode Product::getChildrenList(const std::string& parentType, const std::string& childType,
                                    std::list<T>& children) {
    // Without a library item the caller gets the OK result and an untouched list, so success alone
    // does not mean that children were found.
    std::string uid = GetID();
    if (uid.empty()) {
        logMissingItem("getChildrenList", m_ean);
        return ok();
    }
    // The synchronisation gives a library item and its catalogue record one identifier.
    RecordLinks::AppendDescendants(parentType, uid, childType, children);
    return ok();
}
// The template's body is in this source file, so other sources can link against just the types
// instantiated here. A further child type needs its own line.
template ReturnCode Product::getChildrenList(const std::string&, const std::string&,
                                             std::list<EditorialReview>&);
template ReturnCode Product::getChildrenList(const std::string&, const std::string&,
                                             std::list<Category>&);

// The parent type is the catalogue record although the identifier comes from GetID, which works
// because both records share it. No catalogue record is made on this path.
ReturnCode Product::getEditorialReviewList(std::list<EditorialReview>& reviews) {
    return getChildrenList(ObjectTypes::LibraryProduct, ObjectTypes::EditorialReview, reviews);
}

ReturnCode Product::getCategoryList(std::list<Category>& categories) {
    return getChildrenList(ObjectTypes::LibraryProduct, ObjectTypes::Category, categories);
}

// Like the contributor and title methods that follow, this goes through info(), so even reading
// can make a missing catalogue record.
ReturnCode Product::getContributors(std::list<Contributor>& contributors) {
    return info().getContributors(contributors);
}

ReturnCode Product::addContributors(const std::list<Contributor>& contributors) {
    return info().addContributors(contributors);
}

ReturnCode Product::removeContributors(const std::list<Contributor>& contributors) {
    return info().removeContributors(contributors);
}

ReturnCode Product::getTitles(std::list<std::string>& titles) {
    return info().getTitles(titles);
}

// The result is the catalogue record's own; nothing is committed at this level.
ReturnCode Product::setTitles(const std::list<std::string>& titles) {
    return info().setTitles(titles);
}

}  // namespace QZClient
