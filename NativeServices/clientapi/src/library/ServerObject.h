// A record that comes from the cloud service: values by key. The base of the account-side
// records; their owners fill the map by key with the names of the parameter families.
#pragma once

#include <map>
#include <string>

#include "ServerValue.h"

namespace QZClient {

class ServerObject {
  public:
    ServerObject() = default;
    ServerObject(const ServerObject&) = default;
    ServerObject& operator=(const ServerObject&) = default;
    virtual ~ServerObject() = default;

    // The value under the key, or an empty value; the map is never changed.
    const ServerValue& getValue(const std::string& key) const;

    std::map<std::string, ServerValue> m_values;

  private:
    ServerValue m_empty;
};

}  // namespace QZClient
