// Start-up registration of the cloud service's message schema.
//
// The generated code adds each file's descriptor to the runtime's generated pool during static
// initialisation, but only for the object files the linker keeps. RegisterCloudSchema() refers
// to every file, so any program that calls it carries the whole schema, and it checks what the
// rest of the system relies on: the runtime matches the generated code, and every file is in the
// pool under its relative name, after the files it imports.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <vector>

namespace QZSchema {

// The relative names of the fifteen schema files, each after the files it imports.
const std::vector<std::string>& CloudSchemaFileNames();

// Verifies the runtime version and brings every schema file into the generated descriptor pool,
// with its descriptors built and its default instances in the generated message factory.
// Returns the files in the order of CloudSchemaFileNames(). The work is done once; any thread
// may call it any number of times. A file missing from the pool or registered before one of its
// imports is a broken build: it is reported on standard error and the process aborts.
const std::vector<const google::protobuf::FileDescriptor*>& RegisterCloudSchema();

// Parses a received message the way the service's replies are read: every field present is kept,
// also when required fields are missing. Returns false when the bytes are malformed or when a
// required field is missing anywhere in the message; in the second case *missing (when given)
// lists the missing fields by path, as in "product.onlinePrice, hash".
bool ParseCloudMessage(const std::string& bytes, google::protobuf::Message* message,
                       std::string* missing = nullptr);

}  // namespace QZSchema
