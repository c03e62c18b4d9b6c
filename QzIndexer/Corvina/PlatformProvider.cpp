/*
 * Publishes indexer statuses on the session bus. The status always goes out, and a parameter that
 * fails the UTF-8 check is dropped without a word.
 */
#include "PlatformProvider.h"

#include "Bus.h"
#include "ReturnCode.h"

namespace Corvina {

const char* const kIndexerStatusNotification = "INDEXER_STATUS_NOTIFICATION";
const char* const kIndexerHeartbeatNotification = "INDEXER_HEARTBEAT_NOTIFICATION";

bool IsValidUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned c = *p++;
        if (c == 0) {
            return false;
        }
        if (c < 0x80) {
            continue;
        }
        int more;
        unsigned code;
        unsigned least;
        if ((c & 0xE0) == 0xC0) {
            more = 1, code = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, code = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, code = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before the loop below could read
        // past it.
        if (end - p < more) {
            return false;
        }
        for (int i = 0; i < more; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (*p & 0x3F);
        }
        // The smallest value for each length catches overlong forms: C0 AF decodes to 0x2F, below
        // the 0x80 that two bytes must reach. ED A0 80 decodes to 0xD800, a surrogate, and fails
        // although its bytes are well formed.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
    }
    return true;
}

void PlatformProvider::ReportIndexerStatus(IndexerStatus status, const std::string& param) {
    QZPlatform::UserInfo info{{"status", std::to_string(static_cast<int>(status))}};
    if (!param.empty() && IsValidUtf8(param)) {
        info["param"] = param;
    }
    QZPlatform::Bus::session().postNotification(kIndexerStatusNotification, info);
}

}  // namespace Corvina
