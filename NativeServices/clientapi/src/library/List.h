// A user list ("ListSyncV1"): a named, ordered set of products within a category. Its entries
// hang below it under "items" and hold 1-based places ("listpos"); a removed entry stays marked
// deleted with place -1, so that the synchronisation can tell the service.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "ListItem.h"
#include "ReturnCode.h"

namespace QZClient {

class List : public UniqueObject {
  public:
    explicit List(const std::string& id) : UniqueObject(id) { setTableName(ObjectTypes::List); }

    // Links the entry (once) and moves it one past the highest place of the list's entries,
    // deleted ones included. The link's result is returned; the place is written and committed
    // whatever it says.
    ReturnCode AddItem(const ListItem& item);
    // A new entry for the EAN, placed at the end. The number is not read (callers pass a place
    // the list decides itself).
    ReturnCode AddItem(const std::string& ean, int32_t unused, const std::string& description);
    // The live entries in identifier order.
    std::list<ListItem> GetContents() const;
    // Marks the entry deleted with place -1 and numbers the list's live entries 1..n in
    // identifier order.
    ReturnCode RemoveItem(const ListItem& item);
    // The list's place in its category; 0 when not placed.
    uint32_t getPosition() const;

  private:
    // Writes one past the highest place of the list's entries into the entry's place.
    void placeAtEnd(const ListItem& item) const;
};

}  // namespace QZClient
