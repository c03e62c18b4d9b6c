/*
 * Looks up a record's text values by key, returning references that last no longer than the record
 * itself.
 */
#include "ServerObject.h"

namespace QZClient {

ServerObject::ServerObject() = default;

ServerObject::~ServerObject() = default;

const ServerValue& ServerObject::getValue(const std::string& key) const {
    auto found = m_values.find(key);
    return found == m_values.end() ? m_emptyValue : found->second;
}

}  // namespace QZClient
