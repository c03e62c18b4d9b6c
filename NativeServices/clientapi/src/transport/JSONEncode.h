// JSON string escaping for the analytics records.
#pragma once

#include <string>
#include <utility>

namespace QZUtil {

// The text with '"', '\\', '/' and the common control characters escaped; other control
// bytes as \u00XX; every other byte unchanged (UTF-8 passes through). Enclosed in double
// quotes when quote is true.
std::string JSONEncode(const std::string& text, bool quote);

}  // namespace QZUtil

namespace QZClient_Analytics {

// "key":"value" of one map entry, both encoded.
template <typename Entry>
std::string MapEntryToJSON(const Entry& entry) {
    return QZUtil::JSONEncode(entry.first, true) + ":" + QZUtil::JSONEncode(entry.second, true);
}

}  // namespace QZClient_Analytics
