// A catalogue item of the store as the product-details call describes it ("ProductV2"): its
// scalar fields, and below it one row per title, the contributors and one image pair.
#pragma once

#include <list>

#include "Contributor.h"
#include "ImagePair.h"
#include "ReturnCode.h"
#include "StoreParams.h"

namespace QZClient {

class StoreProduct : public UniqueObject {
  public:
    // An empty identifier is replaced by a new one, which names no stored row.
    StoreProduct(const std::string& ean, const std::string& id) : UniqueObject(id), m_ean(ean) {
        setTableName(ObjectTypes::StoreProduct);
    }

    const std::string& getEan() const { return m_ean; }

    // Made and linked when missing, as are the two images below it.
    ImagePair getImagePair() const;
    Image largeImage() const { return getImagePair().largeImage(); }
    Image smallImage() const { return getImagePair().smallImage(); }

    // Both append and leave what the list held.
    ReturnCode getContributors(std::list<Contributor>& contributors) const;
    ReturnCode getTitles(std::list<std::string>& titles) const;

  private:
    std::string m_ean;
};

}  // namespace QZClient
