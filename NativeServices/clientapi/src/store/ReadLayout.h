// What a reader knows of the result columns of a SELECT of one table: their names and recorded
// value types, the order in which a row's column map takes them, and where the columns a row
// keeps in its own members are. Shared by every row read through the statement it describes.
#pragma once

#include <string>
#include <vector>

#include "QZValueType.h"

namespace QZInternal {

struct ReadLayout {
    std::vector<std::string> names;
    std::vector<QZClient::QZValueType> types;
    std::vector<int> order;  // column indices in map order (SQLText::NameLess), "Id" left out
    int uid = -1;            // -1 when absent
    int deleted = -1;
    int modified = -1;
    int created = -1;
    // Whether find knows "qz_uid" and "qz_deleted", which a row holds as columns even when the
    // table lacks them; set once the order is (asked for every row read).
    bool findsUid = false;
    bool findsDeleted = false;

    // The column index of the name as a row's map would match it (without regard to case);
    // -1 when the layout has none or only "Id".
    int find(const std::string& name) const;
};

}  // namespace QZInternal
