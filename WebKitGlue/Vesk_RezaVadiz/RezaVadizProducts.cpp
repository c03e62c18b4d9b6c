/*
 * Finds, adds, buys, removes and archives products through the client's m_products. The library
 * queries are put together from small conditions on table fields, with notEqual and notLendOffer
 * keeping the handling of absent fields the same in each, and fill runs them and counts the
 * result. Archiving and unarchiving first pick the products in the right status by EAN, then
 * change them one by one and note each success in the caller's change map. Failures are returned
 * or skipped here without being reported to analytics.
 */
#include "RezaVadizProducts.h"

#include "Client.h"
#include "DisplayStatus.h"
#include "File.h"
#include "Logger.h"
#include "ObjectTypes.h"
#include "RezaVadiz.h"
#include "SearchCriteria.h"
#include "VeskU_IndexerControl.h"

namespace {

using QZClient::SearchCriteria;

const std::string kState = "LibraryItemStateV2";
const std::string kItem = "LibraryItemV2";

QZClient::Products& products() {
    return QZClient::Client::GetClient().m_products;
}

SearchCriteria term(const std::string& table, const std::string& field, QZClient::SearchOpcode op,
                    const std::string& value) {
    return SearchCriteria(table, field, op, value);
}

// field <> value, holding also where the field is absent: SQL's NULL fails "<>", and the
// service's records may leave "lendStatus" and "isSubscription" out.
SearchCriteria notEqual(const std::string& table, const std::string& field,
                        const std::string& value) {
    return term(table, field, QZClient::SEARCH_IS_NULL, "") |
           term(table, field, QZClient::SEARCH_NOT_EQUAL, value);
}

// Search conditions compare with text, so the status number is turned into "10" once and reused;
// lendOfferAccepted does the same with "80".
const std::string& lendOffer() {
    static const std::string s_value = QZUtil::format("%d", 10);
    return s_value;
}

const std::string& lendOfferAccepted() {
    static const std::string s_value = QZUtil::format("%d", 80);
    return s_value;
}

// Both parts must hold. Status 10 fails the first and 80 fails the second, while 40 or an absent
// status passes both; joined by "or", the two would exclude nothing.
SearchCriteria notLendOffer() {
    return notEqual(kState, "lendStatus", lendOffer()) &
           notEqual(kState, "lendStatus", lendOfferAccepted());
}

// Replaces whatever out held, so the number returned is that of this search alone.
int fill(std::list<QZClient::Product>& out, const SearchCriteria& criteria,
         const QZClient::SortCriteria& sort) {
    out = products().Find(criteria, sort);
    return static_cast<int>(out.size());
}

const QZClient::SortCriteria& noSort() {
    static const QZClient::SortCriteria s_sort("", "", QZClient::SORT_ASC);
    return s_sort;
}

// In the order of the EANs, the products found whose state has the status.
void GetProductsWithStatusForEans(QZClient::DisplayStatus status,
                                  const std::vector<std::string>& eans,
                                  std::list<QZClient::Product>& found) {
    // Unknown EANs and products in another status are passed over silently, and an EAN given twice
    // is appended twice. The list is added to, not emptied.
    for (const std::string& ean : eans) {
        // The extra brackets keep this a variable: without them C++ would read the line as the
        // declaration of a function. A new product for each EAN keeps one lookup's data out of the
        // next.
        QZClient::Product product((std::string()));
        if (VeskCC_GetProductByEan(ean, product) && product.state().getStatus() == status) {
            found.push_back(product);
        }
    }
}

}  // namespace

ReturnCode VeskCC_AddSideLoadedContent(const std::string& path, long date,
                                       QZClient::Product& product) {
    // The client takes the product before the date, unlike this function. The date is widened
    // because long has only 32 bits on some platforms.
    return products().AddSideLoadedContent(path, product, static_cast<int64_t>(date));
}

ReturnCode VeskCC_PurchaseProduct(const std::string& ean, std::string& receiptId) {
    return products().PurchaseProduct(ean, receiptId);
}

ReturnCode VeskCC_GetStoreProductByEan(const std::string& ean, QZClient::StoreProduct& product) {
    return products().FetchProductDetails(ean, product);
}

ReturnCode VeskCC_RemoveProduct(const std::string& ean) {
    // Only the EAN is filled in; no lookup is made first, so an unknown EAN is left for the client
    // to answer.
    QZClient::Product product(ean);
    return products().RemoveProduct(product);
}

ReturnCode VeskCC_RemoveSideLoadedContent(const std::string& ean) {
    QZClient::Product product(ean);
    return products().RemoveSideLoadedContent(product);
}

bool VeskCC_GetProductByEan(const std::string& ean, QZClient::Product& product) {
    // Every failure becomes false, so a caller cannot tell a missing product from a search that
    // went wrong.
    return products().Find(ean, product) == kReturnCode_OK;
}

bool VeskCC_IsProductDownloaded(QZClient::Product& product) {
    const std::string path = product["AssetPath"];
    // A recorded path is not enough: if the file has since gone, the product counts as not
    // downloaded.
    return !path.empty() && QZUtil::File::exists(path.c_str());
}

bool VeskCC_GetProductByImageUrl(const std::string& url, QZClient::Product& product) {
    // Deleted products and subscriptions are left out, but an item that lacks either field still
    // qualifies through notEqual. If several products match, the first found is taken; if none
    // does, product is untouched.
    const SearchCriteria criteria =
        (notEqual(kItem, "qz_deleted", "1") & notEqual(kItem, "isSubscription", "TRUE")) &
        term("ImageV1", "url", QZClient::SEARCH_LIKE, url);
    std::list<QZClient::Product> found = products().Find(criteria, noSort());
    if (found.empty()) {
        return false;
    }
    product = found.front();
    return true;
}

int VeskCC_FetchAllProducts(std::list<QZClient::Product>& out, QZClient::SortCriteria sort) {
    // The condition is the same for every call and is built once; only the sort order varies with
    // the caller.
    static const SearchCriteria scAllProducts =
        notEqual(kState, "qz_deleted", "1") & notLendOffer();
    return fill(out, scAllProducts, sort);
}

int VeskCC_GetAllNonSideloadedProducts(std::list<QZClient::Product>& out) {
    // An absent qz_sideloaded counts the same as "0": not side-loaded.
    static const SearchCriteria scNonSideLoadedProducts =
        ((term(kState, "qz_sideloaded", QZClient::SEARCH_IS_NULL, "") |
          term(kState, "qz_sideloaded", QZClient::SEARCH_EQUAL, "0")) &
         notEqual(kState, "qz_deleted", "1")) &
        notLendOffer();
    return fill(out, scNonSideLoadedProducts, noSort());
}

int VeskCC_GetAllSideloadedProducts(std::list<QZClient::Product>& out) {
    // Uses the bare comparison rather than notEqual, because here an absent field must fail. With
    // notEqual, a product lacking qz_sideloaded would appear both in this list and in the
    // non-sideloaded one. Lend offers are not filtered out.
    static const SearchCriteria scSideLoadedProducts =
        term(kState, "qz_sideloaded", QZClient::SEARCH_NOT_EQUAL, "0") &
        notEqual(kState, "qz_deleted", "1");
    return fill(out, scSideLoadedProducts, noSort());
}

int VeskCC_GetAllLendOffers(std::list<QZClient::Product>& out) {
    // The counterpart of notLendOffer: equality fails on an absent status, so a product without
    // one is in the full list and never in this one.
    static const SearchCriteria scLendOffers =
        notEqual(kState, "qz_deleted", "1") &
        (term(kState, "lendStatus", QZClient::SEARCH_EQUAL, lendOffer()) |
         term(kState, "lendStatus", QZClient::SEARCH_EQUAL, lendOfferAccepted()));
    return fill(out, scLendOffers, noSort());
}

ReturnCode VeskCC_ArchiveProducts(const std::vector<std::string>& eans,
                                  QZClient::LibraryChangeMap& changes) {
    // The code is fixed before any work and never changes; what happened is told by the change map
    // alone. Of three EANs, one already archived and one whose Archive fails, only the third is
    // added to "productUpdated".
    const ReturnCode result(kReturnCode_OK, __FILE__, __LINE__);
    std::list<QZClient::Product> active;
    GetProductsWithStatusForEans(QZClient::DISPLAY_ACTIVE, eans, active);
    for (QZClient::Product& product : active) {
        if (product.Archive() != kReturnCode_OK) {
            continue;
        }
        // Reached only after a successful Archive, so a product that could not be archived keeps
        // its file. Side-loaded products keep theirs in any case.
        if (!product.item().getIsSideloaded()) {
            VeskU_DeleteDownloadedFile(product);
        }
        changes["productUpdated"].insert(product.getEan());
    }
    return result;
}

ReturnCode VeskCC_UnarchiveProducts(const std::vector<std::string>& eans,
                                    QZClient::LibraryChangeMap& changes) {
    const ReturnCode result(kReturnCode_OK, __FILE__, __LINE__);
    std::list<QZClient::Product> archived;
    // Only archived products are taken, so an active one is neither touched nor listed as changed.
    // As in archiving, a failed product is skipped, the rest go on and the result is still 1000.
    GetProductsWithStatusForEans(QZClient::DISPLAY_ARCHIVED, eans, archived);
    for (QZClient::Product& product : archived) {
        if (product.Unarchive() == kReturnCode_OK) {
            changes["productUpdated"].insert(product.getEan());
        }
    }
    return result;
}
