#include "ServerValue.h"

#include <locale>
#include <sstream>

namespace QZClient {

uint64_t ServerValue::getUInt64() const {
    if (m_value.empty()) {
        return 0;
    }
    std::istringstream in(m_value);
    in.imbue(std::locale::classic());
    uint64_t number = 0;
    in >> number;
    return in.fail() ? 0 : number;
}

}  // namespace QZClient
