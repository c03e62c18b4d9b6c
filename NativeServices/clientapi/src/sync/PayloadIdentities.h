// The identities the stored form of a payload carries, read off the parsed message itself: the
// (table, uid) of every object of its tree with an identifier of its own, its parent's or a
// contributor's name, without building the tree. What a merge pins before it stores anything.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace QZInternal {

struct PayloadIdentities {
    std::vector<std::pair<std::string, std::string>> identities;  // (table, uid)
    // The root is a library item with its product record below it.
    bool holdsProduct = false;
};

// identifierField names the field that identifies an object of a table ("" for none,
// "__PARENT__" for the parent's). False, and nothing read, when the message makes no tree (a
// required field missing) or one of more than maxRows objects.
bool ReadPayloadIdentities(
    const google::protobuf::Message& message,
    const std::function<const std::string&(const std::string&)>& identifierField, size_t maxRows,
    PayloadIdentities& out);

}  // namespace QZInternal
