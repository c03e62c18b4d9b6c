// The record of one transfer, handed to the header, write and progress callbacks of the
// session that runs it. Made and deleted by the operation that runs the transfer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "Asset.h"
#include "CallbackBase.h"
#include "Proxy.h"
#include "ReturnCode.h"

namespace QZClient {

class CURLProxy;

struct ProxyOperationInstanceData {
    ProxyOperationInstanceData(CURLProxy* owner, const CallbackBase& listener, Asset* target)
        : proxy(owner), callback(&listener), asset(target) {}

    CURLProxy* proxy;
    // Never null.
    const CallbackBase* callback;
    // Download target; null for requests whose body is held in memory.
    Asset* asset;
    // A header request: every body byte counts as an error page.
    bool headerOnly = false;
    FILE* file = nullptr;
    ProxyDataCallbackFunc dataCallback = nullptr;
    void* dataContext = nullptr;
    uint32_t rangeFrom = 0;
    uint32_t rangeCount = 0;
    uint32_t bytesDelivered = 0;
    // The result as the callbacks see it: set from each status line.
    ReturnCode result{kReturnCode_OK, std::string(), -1};
    uint32_t httpStatus = 0;
    std::string location;
    std::stringstream errorPage;
    // Per reply: a Content-Range header arrived; the first body byte arrived; the body bytes
    // taken so far.
    bool sawContentRange = false;
    bool bodyStarted = false;
    uint64_t bodyBytes = 0;
    // A header asked to end the transfer (a length beyond 32 bits).
    bool abortTransfer = false;
    // The file a download writes before it is renamed to the saved name.
    std::string temporaryFile;
};

}  // namespace QZClient
