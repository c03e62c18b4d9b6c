#include "ServerValue.h"

#include <sstream>

namespace QZClient {

ServerValue& ServerValue::operator=(const std::string& value) {
    m_value = value;
    return *this;
}

uint64_t ServerValue::getUInt64() const {
    uint64_t number = 0;
    if (m_value.empty()) {
        return number;
    }
    std::istringstream stream(m_value);
    stream >> std::ws;
    // Extraction would wrap "-5" to 2^64 - 5: a negative identifier or count is no number.
    if (stream.peek() == '-' || !(stream >> number)) {
        return 0;
    }
    return number;
}

}  // namespace QZClient
