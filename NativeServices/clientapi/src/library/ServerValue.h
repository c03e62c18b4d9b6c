// One text value of a record that comes from the cloud service.
#pragma once

#include <cstdint>
#include <string>

namespace QZClient {

class ServerValue {
  public:
    ServerValue() = default;

    // The stored text, changeable in place.
    operator std::string&() { return m_value; }
    operator std::string() const { return m_value; }
    ServerValue& operator=(const std::string& value);
    bool operator==(const std::string& value) const { return m_value == value; }
    // The leading unsigned decimal number (formatted stream extraction); 0 when there is none.
    uint64_t getUInt64() const;

  private:
    std::string m_value;
};

}  // namespace QZClient
