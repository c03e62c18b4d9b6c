// The identifiers of one product's records as the product cache holds them; an empty field
// sends the next lookup to the store, a filled one is trusted without looking.
#pragma once

#include <string>

namespace QZClient {

struct ProductCacheEntry {
    std::string itemUid;          // LibraryItemV2
    std::string stateUid;         // LibraryItemStateV2
    std::string infoUid;          // LibraryProductV2
    std::string readPositionUid;  // ReadPositionV1
    std::string smallImageUid;    // ImageV1 under "smallImage"
    std::string largeImageUid;    // ImageV1 under "largeImage"
};

}  // namespace QZClient
