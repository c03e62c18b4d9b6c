// The user's lists (shelves) that callers reach through the client. Their operations come with
// the library object model; the client only holds the object.
#pragma once

namespace QZClient {

class Lists {};

}  // namespace QZClient
