/*
 * Reaches the lend party record below an item state; calling info() may therefore write.
 */
#include "LibraryItemState.h"

#include "RecordLinks.h"

namespace QZClient {

LendPartyInfo LibraryItemState::info() const {
    return LendPartyInfo(RecordLinks::FindOrCreateChild(
        ObjectTypes::LibraryItemState, GetID(), ObjectTypes::LendPartyInfo, LinkFields::info));
}

}  // namespace QZClient
