// The core-cloud API's list calls: the user's lists (shelves) by category, their places and
// their entries. Changes are local; the synchronisation sends them later.
#pragma once

#include <list>
#include <string>

#include "List.h"
#include "ListCategory.h"
#include "ListItem.h"
#include "ReturnCode.h"

// The live lists of the category by place (replacing lists); always 1000.
ReturnCode VeskCC_GetAllLists(std::list<QZClient::List>& lists, QZClient::ListCategory category);
ReturnCode VeskCC_GetListById(const std::string& listId, QZClient::List& list);
// A new list goes one past the last of its category.
ReturnCode VeskCC_CreateList(QZClient::List& list);
// The lookup's failure (unreported) when no list has the identifier.
ReturnCode VeskCC_MoveList(const std::string& listId, int position);
ReturnCode VeskCC_RemoveList(const std::string& listId);
// The list's live entries (replacing items); always 1000.
ReturnCode VeskCC_GetListContents(QZClient::List& list, std::list<QZClient::ListItem>& items);
ReturnCode VeskCC_AddItemToList(QZClient::List& list, QZClient::ListItem& item);
// 1007 when no live entry of the list has the identifier.
ReturnCode VeskCC_RemoveListItem(QZClient::List& list, const std::string& itemId);
