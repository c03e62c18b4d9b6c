// The user's lists as a whole, which callers reach through the client: finding them, placing a
// new one at the end of its category, moving and removing them. The lists of one category hold
// the places 1..n; every change is committed with the modification stamp, so the next
// synchronisation carries it.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "List.h"
#include "ListCategory.h"
#include "ReturnCode.h"

namespace QZClient {

// The order of GetAllLists: true when the first list's place is smaller.
bool compare_index(const List& first, const List& second);

class Lists {
  public:
    // Also finds lists marked deleted; 1005 leaves the view as it was.
    ReturnCode GetListById(const std::string& id, List& list) const;
    // The live lists of the category (-1: all), by place, ties by identifier. None: empty and
    // an ERROR line.
    std::list<List> GetAllLists(int32_t category) const;
    // Places the list, whose category the caller wrote, one past the highest place of its
    // category; 1007 when it already has a place.
    ReturnCode CreateList(const List& list);
    // A new list with the fields as given, committed with the next commit of the store.
    ReturnCode CreateList(const std::string& name, const std::string& description,
                          ListCategory category, int32_t position);
    // Moves the list to place 1..count, shifting the lists between; 1007 outside that range
    // or for a list marked deleted.
    ReturnCode MoveList(const List& list, int32_t position);
    // Marks the list and its entries deleted and closes the gap; 1007 for an unplaced list,
    // a place beyond the count or a list marked deleted.
    ReturnCode RemoveList(const List& list);
};

}  // namespace QZClient
