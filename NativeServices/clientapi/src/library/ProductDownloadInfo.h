// What a product download is given and gives back: the transfer's target (file names in, the
// saved name out) and the service's environment and the delivery id the request named.
#pragma once

#include <string>

#include "Asset.h"

namespace QZClient {

struct ProductDownloadInfo {
    Asset asset;
    std::string environment;
    std::string deliveryId;
};

}  // namespace QZClient
