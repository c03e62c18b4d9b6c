// One analytics record: named text fields, stored and uploaded as one JSON object.
#pragma once

#include <map>
#include <string>

namespace QZClient_Analytics {

class AnalyticRecord {
  public:
    enum record_type {
        RECORD_LOG = 0,
        RECORD_EVENT = 1,
    };

    // Records are plain local values, never deleted through a base pointer: no virtual
    // destructor.
    virtual void toMap(std::map<std::string, std::string>& out) const;
    virtual void setFromMap(const std::map<std::string, std::string>& in);

    // Sets category, action, label, data and type; other fields stay.
    void init(const std::string& category, const std::string& action, const std::string& label,
              const std::string& data, record_type type);
    // The fields in key order without "id", "modified" and "type"; a valid "created" time is
    // preceded by its local-time text "createdString".
    std::string GetJSONObject() const;

  private:
    std::map<std::string, std::string> m_fields;
};

}  // namespace QZClient_Analytics
