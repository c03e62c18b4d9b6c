// The kinds of user lists, numbered as the service numbers them; stored as decimal text.
#pragma once

#include <cstdint>

namespace QZClient {

enum ListCategory : int32_t {
    LIST_CATEGORY_ALL = -1,  // only as a filter: every category
    LIST_CATEGORY_WISHLIST = 0,
    LIST_CATEGORY_SHELF = 1,
    LIST_CATEGORY_USERLIST = 2,
    LIST_CATEGORY_FOLDER = 3,
    LIST_CATEGORY_COURSE = 4,
};

}  // namespace QZClient
