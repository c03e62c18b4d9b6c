#include "VeskU_DocumentProduct.h"

#include "LibraryParams.h"
#include "Product.h"

std::string VeskU_AssetPathOfProduct(const std::string& ean) {
    QZClient::Product product(ean);
    // Downloaded and sideloaded books alike: the item names the file.
    if (ean.empty() || !product.hasItem())
        return std::string();
    return product[QZClient::ProductParams::assetPath];
}
