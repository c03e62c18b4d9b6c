// Progress and completion callback of transfers and long operations. A default-constructed
// callback listens to nothing and never stops a transfer.
#pragma once

#include <string>

class ReturnCode;

// Kind of response header handed to CallbackBase::Header.
enum HeaderType {
    kHeaderType_ContentType = 1,  // "Content-Type"
};

namespace QZClient {

// Owned by whoever made it and never destroyed through this interface, hence no virtual
// destructor (-Wdelete-non-virtual-dtor still catches a delete through a base pointer).
class CallbackBase {
  public:
    // Reports transfer progress in bytes (total -1 when unknown); true asks the transfer to stop.
    virtual bool DownloadingProgress(int total, int done) const {
        (void)total;
        (void)done;
        return false;
    }
    // Reports the final result of the operation. No caller reads the answer.
    virtual bool DownloadingComplete(const ReturnCode& result) const {
        (void)result;
        return true;
    }
    // Passes one response header on.
    virtual void Header(HeaderType type, const std::string& value) const {
        (void)type;
        (void)value;
    }
};

}  // namespace QZClient
