// The library-wide product operations, which callers reach through the client: counting and
// finding products, adding a book file from the user's disk as a sideloaded product and
// removing products, and the store's purchase and product-details calls. The class holds
// nothing; every operation works on the store and the product record cache.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "Product.h"
#include "ReturnCode.h"
#include "SearchCriteria.h"
#include "SortCriteria.h"
#include "StoreProduct.h"

namespace QZClient {

class Products {
  public:
    // Rows the criteria select; 0 when the count yields none.
    int32_t Count(const SearchCriteria& criteria) const;
    // One product per selected item (or state, which shares its item's identifier), in the
    // search's order, leaving out items marked deleted; empty for criteria without a root table.
    std::list<Product> Find(const SearchCriteria& criteria, const SortCriteria& sort) const;
    // 1005, the product unchanged, unless the EAN has a live library item.
    ReturnCode Find(const std::string& ean, Product& product) const;

    // Marks the library item and everything below it deleted and deletes the product's file
    // (the state stays as it is; searches over states leave the product out).
    ReturnCode RemoveProduct(Product& product);
    // Adds the file as a sideloaded product: item, catalogue record and state, named by the
    // product's EAN or else by the digest of the file's content. time: seconds, 0 for now.
    // 1013 when the EAN already has a live library item.
    // time: whole seconds since 1970 (0: now), 64 bits so dates past 2038 keep their value.
    ReturnCode AddSideLoadedContent(const std::string& path, Product& product, int64_t time);
    // Removes the product's records for good (item, catalogue record, state, reading
    // position), then its file; notes and bookmarks stay.
    ReturnCode RemoveSideLoadedContent(Product& product);

    // Buys the product for the signed-in user; nothing of the reply is kept.
    ReturnCode PurchaseProduct(const std::string& ean, const std::string& receiptId);
    // Fetches the store's record of the product into temporary rows ("ProductV2", kept until
    // the store shuts down) and names them in product; 1005 when no row of the EAN is stored.
    ReturnCode FetchProductDetails(const std::string& ean, StoreProduct& product);
};

}  // namespace QZClient
