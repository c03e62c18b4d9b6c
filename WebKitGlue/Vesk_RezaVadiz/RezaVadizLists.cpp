/*
 * Passes list calls to the client's m_lists, and calls about entries to the List object the caller
 * holds. Callers name a list or an entry by identifier, whereas the client's move and remove
 * methods take the object, so those calls look it up first. Codes from the client's own changes go
 * through Report; a lookup that finds nothing to move or remove is returned unreported.
 */
#include "RezaVadizLists.h"

#include "Client.h"
#include "RezaVadiz.h"

namespace {

QZClient::Lists& lists() {
    return QZClient::Client::GetClient().m_lists;
}

}  // namespace

ReturnCode VeskCC_GetAllLists(std::list<QZClient::List>& found, QZClient::ListCategory category) {
    found = lists().GetAllLists(category);
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode VeskCC_GetListById(const std::string& listId, QZClient::List& list) {
    return VeskCC_Internal::Report(lists().GetListById(listId, list), "Client.GetListById",
                                   "GetListById", __func__);
}

ReturnCode VeskCC_CreateList(QZClient::List& list) {
    return VeskCC_Internal::Report(lists().CreateList(list), "Client.CreateList", "CreateList",
                                   __func__);
}

ReturnCode VeskCC_MoveList(const std::string& listId, int position) {
    // The identifier only seeds the object; GetListById has to succeed before the list is moved.
    QZClient::List list(listId);
    ReturnCode rc = lists().GetListById(listId, list);
    if (rc != kReturnCode_OK) {
        return rc;
    }
    return VeskCC_Internal::Report(lists().MoveList(list, position), "Client.MoveList", "MoveList",
                                   __func__);
}

ReturnCode VeskCC_RemoveList(const std::string& listId) {
    QZClient::List list(listId);
    ReturnCode rc = lists().GetListById(listId, list);
    if (rc != kReturnCode_OK) {
        return rc;
    }
    return VeskCC_Internal::Report(lists().RemoveList(list), "Client.RemoveList", "RemoveList",
                                   __func__);
}

ReturnCode VeskCC_GetListContents(QZClient::List& list, std::list<QZClient::ListItem>& items) {
    items = list.GetContents();
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

ReturnCode VeskCC_AddItemToList(QZClient::List& list, QZClient::ListItem& item) {
    return VeskCC_Internal::Report(list.AddItem(item), "Client.AddItem", "AddItem", __func__);
}

ReturnCode VeskCC_RemoveListItem(QZClient::List& list, const std::string& itemId) {
    // Stops at the first entry with the identifier and returns straight after removing it, so the
    // loop never goes on over contents that have just changed. Only the removal itself is
    // reported, not a missing entry.
    for (const QZClient::ListItem& item : list.GetContents()) {
        if (item.GetID() == itemId) {
            return VeskCC_Internal::Report(list.RemoveItem(item), "Client.RemoveItem", "RemoveItem",
                                           __func__);
        }
    }
    return ReturnCode(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
}
