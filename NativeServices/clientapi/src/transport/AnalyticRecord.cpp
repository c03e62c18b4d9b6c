/*
 * Holds an analytics record as a sorted map from field name to text and renders it as one JSON
 * object. The map is filled by init, which overwrites five fields, or by setFromMap, which
 * replaces all of them. Both toMap and GetJSONObject leave it unchanged.
 */
#include "AnalyticRecord.h"

#include <ctime>

#include "JSONEncode.h"
#include "Logger.h"
#include "StringUtils.h"

namespace QZClient_Analytics {

void AnalyticRecord::toMap(std::map<std::string, std::string>& out) const {
    out = m_fields;
}

void AnalyticRecord::setFromMap(const std::map<std::string, std::string>& in) {
    m_fields = in;
}

void AnalyticRecord::init(const std::string& category, const std::string& action,
                          const std::string& label, const std::string& data, record_type type) {
    m_fields["category"] = category;
    m_fields["action"] = action;
    m_fields["label"] = label;
    m_fields["data"] = data;
    // The map holds only text, so the enum goes in as its decimal number: RECORD_EVENT becomes
    // "1".
    m_fields["type"] = QZUtil::format("%d", static_cast<int>(type));
}

std::string AnalyticRecord::GetJSONObject() const {
    std::string json = "{";
    bool first = true;
    for (const auto& field : m_fields) {
        if (field.first == "id" || field.first == "modified" || field.first == "type") {
            continue;
        }
        // Placing the comma before a field, and only after one was written, keeps skipped fields
        // from leaving stray commas; an empty map gives "{}".
        if (!first) {
            json += ",";
        }
        first = false;
        if (field.first == "created") {
            time_t seconds = static_cast<time_t>(QZUtil::str_to_time(field.second.c_str()));
            std::tm local{};
            // When localtime_r can't convert the time it returns null, and "created" is then
            // written without "createdString".
            if (localtime_r(&seconds, &local)) {
                json += QZUtil::JSONEncode("createdString", true) + ":" +
                        QZUtil::JSONEncode(
                            QZUtil::format("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                                           local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                           local.tm_min, local.tm_sec),
                            true) +
                        ",";
            }
        }
        json += MapEntryToJSON(field);
    }
    return json + "}";
}

}  // namespace QZClient_Analytics
