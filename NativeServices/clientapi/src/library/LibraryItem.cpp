/*
 * Reaches the catalogue record in two ways: getItemUid() only looks the link up, item() creates
 * record and link when absent.
 */
#include "LibraryItem.h"

#include "RecordLinks.h"

namespace QZClient {

std::string LibraryItem::getItemUid() const {
    return RecordLinks::FirstChild(ObjectTypes::LibraryItem, GetID(), LinkFields::item);
}

LibraryProduct LibraryItem::item() const {
    return LibraryProduct(RecordLinks::FindOrCreateChild(
        ObjectTypes::LibraryItem, GetID(), ObjectTypes::LibraryProduct, LinkFields::item));
}

}  // namespace QZClient
