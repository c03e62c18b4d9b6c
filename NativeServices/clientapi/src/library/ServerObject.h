// A record that comes from the cloud service: text values by key. The base of the account-side
// records such as the local user information.
#pragma once

#include <map>
#include <string>

#include "ServerValue.h"

namespace QZClient {

class ServerObject {
  public:
    ServerObject();
    ~ServerObject();

    // The value under the key, or an empty value; never inserts.
    const ServerValue& getValue(const std::string& key) const;

    // The record's entries, filled by its owner by key.
    std::map<std::string, ServerValue> m_values;

  private:
    ServerValue m_emptyValue;
};

}  // namespace QZClient
