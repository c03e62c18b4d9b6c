/*
 * Finds user lists and maintains their places within a category as lists are created, moved and
 * removed. A change runs under a store guard: it checks the request, writes the new places into
 * the affected rows and ends in one commit, while a refused request returns before a row is
 * written. Moving and removing both work from the live lists that GetAllLists returns. Creating a
 * list from separate fields differs: it writes the given place as it is and leaves the commit to a
 * later call.
 */
#include "Lists.h"

#include <algorithm>
#include <vector>

#include "Librarian.h"
#include "Logger.h"

namespace QZClient {

using QZInternal::Librarian;

namespace {

ReturnCode ok() {
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// The lists' results name no source place.
ReturnCode refused() {
    return ReturnCode(kReturnCode_IllegalArgumentException, std::string(), -1);
}

// Categories are stored and searched as decimal text, so LIST_CATEGORY_USERLIST becomes "2".
std::string categoryText(int32_t category) {
    return QZUtil::format("%d", category);
}

// A row counts as deleted unless its mark reads "0" (a row not stored yet has none).
bool markedDeleted(const List& list) {
    std::string mark = list["qz_deleted"].getString();
    return !mark.empty() && mark != "0";
}

// A failed commit's result passes through unchanged; a successful one is replaced by the plain OK
// result.
ReturnCode commitResult(Librarian& lib) {
    ReturnCode committed = lib.commit(true);
    return committed.failed() ? committed : ok();
}

}  // namespace

// Strictly smaller, so two lists with equal places compare false both ways, as the standard sorts
// require. Each call reads both rows, which GetAllLists avoids by reading the places beforehand.
bool compare_index(const List& first, const List& second) {
    return first[ListParams::position].getInt() < second[ListParams::position].getInt();
}

ReturnCode Lists::GetListById(const std::string& id, List& list) const {
    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    std::string found =
        guard.getLib().findFirst(QZInternal::FindCriteria(ObjectTypes::List, "qz_uid", id));
    if (found.empty()) {
        return ReturnCode(kReturnCode_NotFoundException, std::string(), -1);
    }
    list = List(found);
    return ok();
}

std::list<List> Lists::GetAllLists(int32_t category) const {
    Librarian::LibrarianAutoLockAndTransaction guard(false, false);
    QZInternal::FindCriteria criteria(ObjectTypes::List, "qz_deleted", "0");
    // For LIST_CATEGORY_ALL the criterion is left out, and lists of different categories are then
    // mixed by place.
    if (category != LIST_CATEGORY_ALL) {
        criteria.add(ObjectTypes::List, ListParams::category, categoryText(category));
    }
    std::list<std::string> ids = guard.getLib().find(criteria);
    if (ids.empty()) {
        QZUtil::Logger::log("Lists", QZUtil::kLogLevel_Error, __FILE__, __LINE__, "GetAllLists",
                            "Can't find Lists.");
        return std::list<List>();
    }
    // Read each place once; the stable sort keeps identifier order among equal places.
    std::vector<std::pair<int32_t, std::string>> placed;
    placed.reserve(ids.size());
    for (const std::string& id : ids) {
        placed.emplace_back(List(id)[ListParams::position].getInt(), id);
    }
    // Identifiers a, b and c with places 2, 1 and 2 come out as b, a, c.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::list<List> lists;
    for (const auto& entry : placed) {
        lists.push_back(List(entry.second));
    }
    return lists;
}

ReturnCode Lists::CreateList(const List& list) {
    Librarian::LibrarianAutoLockAndTransaction guard(true, true);
    Librarian& lib = guard;
    if (list[ListParams::position].getInt() != 0) {
        return refused();
    }
    QZInternal::FindCriteria criteria(ObjectTypes::List, ListParams::category,
                                      list[ListParams::category].getString());
    criteria.add(ObjectTypes::List, "qz_deleted", "0");
    // Starting at 0 gives the first list of a category place 1; existing places 1, 2 and 3 give 4.
    int32_t highest = 0;
    for (const std::string& id : lib.find(criteria)) {
        if (id != list.GetID()) {
            highest = std::max(highest, lib[ObjectTypes::List][id][ListParams::position].getInt());
        }
    }
    list[ListParams::position] = highest + 1;
    return commitResult(lib);
}

ReturnCode Lists::CreateList(const std::string& name, const std::string& description,
                             ListCategory category, int32_t position) {
    // The braces make this a variable; with std::string() in their place the line would declare a
    // function.
    List list(std::string{});
    list[ListParams::name] = name;
    list[ListParams::description] = description;
    list[ListParams::category] = categoryText(category);
    list[ListParams::position] = position;
    return ok();
}

ReturnCode Lists::MoveList(const List& list, int32_t position) {
    // Held throughout, so that no other change of the category falls between the reads and
    // the shifts.
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    if (markedDeleted(list)) {
        return refused();
    }
    // The result includes the list being moved, so its size is the highest place allowed.
    std::list<List> lists = GetAllLists(list[ListParams::category].getInt());
    if (position < 1 || position > static_cast<int32_t>(lists.size())) {
        return refused();
    }
    int32_t old = list[ListParams::position].getInt();
    if (position == old) {
        return ok();
    }
    list[ListParams::position] = position;
    // The lists between the two places shift by one towards the gap. Moving from 2 to 4 turns
    // places 3 and 4 into 2 and 3; moving from 4 to 2 turns 2 and 3 into 3 and 4.
    int32_t low = std::min(old, position);
    int32_t high = std::max(old, position);
    for (const List& other : lists) {
        // The moved list already has its new place, which lies inside the shifted range, so it
        // must be left out.
        if (other.GetID() == list.GetID()) {
            continue;
        }
        int32_t place = other[ListParams::position].getInt();
        if (place >= low && place <= high) {
            other[ListParams::position] = position <= old ? place + 1 : place - 1;
        }
    }
    return commitResult(guard);
}

ReturnCode Lists::RemoveList(const List& list) {
    Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    Librarian& lib = guard;
    if (markedDeleted(list)) {
        // Its kept place would shift the live lists.
        return refused();
    }
    // Read before the list is marked, because GetAllLists leaves out deleted lists and the count
    // checked below has to include this one.
    std::list<List> lists = GetAllLists(list[ListParams::category].getInt());
    uint32_t place = list.getPosition();
    // getPosition is unsigned, so a stored -1 arrives as 4294967295 and is refused as beyond the
    // count.
    if (place == 0 || place > lists.size()) {
        return refused();
    }
    lib.markDeleted(ObjectTypes::List, list.GetID(), true);
    for (const List& other : lists) {
        if (other.GetID() == list.GetID()) {
            continue;
        }
        uint32_t otherPlace = other.getPosition();
        // Removing place 2 of 4 turns 3 into 2 and 4 into 3, while place 1 stays. As place is at
        // least 1 here, the subtraction cannot go below 1.
        if (otherPlace > place) {
            other[ListParams::position] = static_cast<int32_t>(otherPlace - 1);
        }
    }
    return commitResult(lib);
}

}  // namespace QZClient
