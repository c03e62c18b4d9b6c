/*
 * Reads a catalogue item's children through the link table, using the item's own identifier as
 * parent; nothing found is kept here, so each call searches again.
 */
#include "StoreProduct.h"

#include "RecordLinks.h"

namespace QZClient {

// Const covers the view only: a call may add a row and a link to the store.
ImagePair StoreProduct::getImagePair() const {
    return ImagePair(RecordLinks::FindOrCreateChild(ObjectTypes::StoreProduct, GetID(),
                                                    ObjectTypes::ImagePair, LinkFields::images));
}

ReturnCode StoreProduct::getContributors(std::list<Contributor>& contributors) const {
    RecordLinks::AppendDescendants(ObjectTypes::StoreProduct, GetID(), ObjectTypes::Contributor,
                                   contributors);
    // A product without contributors also gives OK, with the list unchanged.
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode StoreProduct::getTitles(std::list<std::string>& titles) const {
    RecordLinks::AppendTitles(ObjectTypes::StoreProduct, GetID(), titles);
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

}  // namespace QZClient
