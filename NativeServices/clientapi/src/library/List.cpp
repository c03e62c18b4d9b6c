/*
 * Adds, lists and removes the entries of one user list in the shared store. Adding links the entry
 * below the list, gives it a place behind the others and commits; removing marks it deleted,
 * numbers the remaining live entries anew and commits. The store work of a method runs under one
 * guard, which placeAtEnd takes a second time inside AddItem, so guards have to nest on one
 * thread.
 */
#include "List.h"

#include "IDGen.h"
#include "Librarian.h"

namespace QZClient {

using QZInternal::Librarian;

namespace {

ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

}  // namespace

void List::placeAtEnd(const ListItem& item) const {
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    // Removed entries hold -1 and cannot raise the highest, which starts at 0, so the first entry
    // gets place 1. Places 1, -1 and 2 give the new entry 3.
    int32_t highest = 0;
    for (const auto& child : lib.findChildren(ObjectTypes::List, GetID(), LinkFields::items)) {
        int32_t place = lib[ObjectTypes::ListItem][child.first][ListItemParams::listpos].getInt();
        if (place > highest) {
            highest = place;
        }
    }
    item[ListItemParams::listpos] = highest + 1;
}

ReturnCode List::AddItem(const ListItem& item) {
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    ReturnCode result = lib.addLink(ObjectTypes::List, GetID(), ObjectTypes::ListItem, item.GetID(),
                                    LinkFields::items);
    // The entry's own former place must not count when it is added again.
    item[ListItemParams::listpos] = 0;
    placeAtEnd(item);
    if (item[ListItemParams::description].getString().empty()) {
        item[ListItemParams::description] = std::string();
    }
    ReturnCode committed = lib.commit(true);
    // A failed link is reported ahead of a failed commit; the commit's result is returned when the
    // link succeeded and the commit did not.
    return result.failed() || !committed.failed() ? result : committed;
}

ReturnCode List::AddItem(const std::string& ean, int32_t unused, const std::string& description) {
    (void)unused;
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    ListItem item(idGen.GetID());
    ReturnCode result = lib.addLink(ObjectTypes::List, GetID(), ObjectTypes::ListItem, item.GetID(),
                                    LinkFields::items);
    item[ListItemParams::ean] = ean;
    item[ListItemParams::description] = description;
    placeAtEnd(item);
    ReturnCode committed = lib.commit(true);
    return result.failed() || !committed.failed() ? result : committed;
}

std::list<ListItem> List::GetContents() const {
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    std::list<ListItem> items;
    for (const auto& child : lib.findChildren(ObjectTypes::List, GetID(), std::string())) {
        // Each child pair holds the identifier first and the table second, so the row is looked up
        // with second before first.
        if (lib[child.second][child.first]["qz_deleted"].getInt() != 1) {
            items.push_back(ListItem(child.first));
        }
    }
    return items;
}

ReturnCode List::RemoveItem(const ListItem& item) {
    Librarian::LibrarianAutoLockAndTransaction guard(true, true);
    Librarian& lib = guard;
    lib.markDeleted(ObjectTypes::ListItem, item.GetID(), true);
    item[ListItemParams::listpos] = -1;
    // The removed entry is marked before this loop, so it is skipped and keeps -1. With three live
    // entries, removing one leaves the other two at places 1 and 2.
    int32_t place = 0;
    for (const auto& child : lib.findChildren(ObjectTypes::List, GetID(), LinkFields::items)) {
        QZInternal::DBRow& row = lib[ObjectTypes::ListItem][child.first];
        if (row["qz_deleted"].getInt() != 1) {
            // Straight into the row: the list was told of the change by the removal.
            row[ListItemParams::listpos].set(++place, true);
        }
    }
    ReturnCode committed = lib.commit(true);
    return committed.failed() ? committed : ok();
}

uint32_t List::getPosition() const {
    return static_cast<uint32_t>(getValue(ListParams::position).getInt());
}

}  // namespace QZClient
