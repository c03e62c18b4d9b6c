// The small and large cover images of a product ("ImagePairV1").
#pragma once

#include "Image.h"

namespace QZClient {

class ImagePair : public UniqueObject {
  public:
    explicit ImagePair(const std::string& id) : UniqueObject(id) {
        setTableName(ObjectTypes::ImagePair);
    }

    // The identifier of the small (true) or large image, or empty. Makes nothing.
    std::string getImageUid(bool small) const;
    bool hasSmallImage() const { return !getImageUid(true).empty(); }
    bool hasLargeImage() const { return !getImageUid(false).empty(); }
    // The image, made and linked when missing.
    Image smallImage() const;
    Image largeImage() const;
};

}  // namespace QZClient
