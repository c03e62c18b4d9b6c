/*
 * Follows the links from a pair's row to its two images; the identifier lookup only reads, while
 * the two image accessors may write.
 */
#include "ImagePair.h"

#include "RecordLinks.h"

namespace QZClient {

std::string ImagePair::getImageUid(bool small) const {
    return RecordLinks::FirstChild(ObjectTypes::ImagePair, GetID(),
                                   small ? LinkFields::smallImage : LinkFields::largeImage);
}

Image ImagePair::smallImage() const {
    // Calling this just to test for an image would make one; hasSmallImage() asks without
    // creating.
    return Image(RecordLinks::FindOrCreateChild(ObjectTypes::ImagePair, GetID(), ObjectTypes::Image,
                                                LinkFields::smallImage));
}

Image ImagePair::largeImage() const {
    return Image(RecordLinks::FindOrCreateChild(ObjectTypes::ImagePair, GetID(), ObjectTypes::Image,
                                                LinkFields::largeImage));
}

}  // namespace QZClient
