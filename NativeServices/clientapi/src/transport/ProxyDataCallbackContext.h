// What a chunked download hands to its data callback: where the pieces go.
#pragma once

#include <cstdint>

#include "Asset.h"
#include "File.h"
#include "Proxy.h"

namespace QZClient {

struct ProxyDataCallbackContext {
    // The partial file; not open when there is none.
    QZUtil::File* partialFile = nullptr;
    ProxyDataCallbackFunc callerCallback = nullptr;
    void* callerContext = nullptr;
    Asset* asset = nullptr;
    // True while a piece comes from the network, false while one is replayed from the file.
    bool writeToFile = true;
    // Where in the partial file the next byte from the network goes.
    uint64_t writeOffset = 0;
    // Where the file stands after the last write (a seek is needed only elsewhere).
    uint64_t filePosition = 0;
    bool positioned = false;
};

// The data callback of a chunked download: the caller's callback first, then the partial file.
ReturnCode ProxyDataCallback(unsigned char* bytes, unsigned long length, void* context);

}  // namespace QZClient
