// Helpers shared by the schema tests.
#pragma once

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace schematest {

// Serialises a message and parses the bytes into a fresh message of the same type, both with the
// forms that do not insist on required fields. Fails the current test when the parse fails.
inline std::unique_ptr<google::protobuf::Message> RoundTrip(const google::protobuf::Message& in) {
    std::string bytes = in.SerializePartialAsString();
    std::unique_ptr<google::protobuf::Message> out(in.New());
    if (!out->ParsePartialFromString(bytes)) {
        ADD_FAILURE() << "parse failed for " << in.GetTypeName();
    }
    return out;
}

}  // namespace schematest
