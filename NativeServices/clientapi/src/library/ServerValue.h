// One text value of a record that comes from the cloud service.
#pragma once

#include <cstdint>
#include <string>

namespace QZClient {

class ServerValue {
  public:
    ServerValue() = default;
    explicit ServerValue(std::string value) : m_value(std::move(value)) {}

    operator std::string&() { return m_value; }
    operator std::string() const { return m_value; }
    ServerValue& operator=(const std::string& value) {
        m_value = value;
        return *this;
    }
    bool operator==(const std::string& text) const { return m_value == text; }
    bool operator!=(const std::string& text) const { return m_value != text; }

    // The leading unsigned decimal number (white space skipped); 0 when there is none.
    uint64_t getUInt64() const;

  private:
    std::string m_value;
};

}  // namespace QZClient
