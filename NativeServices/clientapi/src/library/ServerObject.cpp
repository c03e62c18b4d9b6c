#include "ServerObject.h"

namespace QZClient {

const ServerValue& ServerObject::getValue(const std::string& key) const {
    auto found = m_values.find(key);
    return found == m_values.end() ? m_empty : found->second;
}

}  // namespace QZClient
