// Where a library entry stands, the item state's "status" field, numbered as the service does.
#pragma once

namespace QZClient {

enum DisplayStatus {
    DISPLAY_ACTIVE = 1,  // in the library
    DISPLAY_DELETED = 2,
    DISPLAY_ARCHIVED = 3,
};

}  // namespace QZClient
