// The library-wide product operations that callers reach through the client. Their operations
// come with the library object model; the client only holds the object.
#pragma once

namespace QZClient {

class Products {};

}  // namespace QZClient
