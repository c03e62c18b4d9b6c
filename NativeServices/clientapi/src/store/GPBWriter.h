// Fills any protobuf message from a key/value tree through the reflection interface, the
// reverse of GPBParser. Names that match no field are skipped; texts that do not parse give 0.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

#include "KVTree.h"

class GPBWriter {
  public:
    void ReadKvtree(KVTree& tree, google::protobuf::Message& message);
    void WriteGPBSingleValue(const google::protobuf::FieldDescriptor* field,
                             google::protobuf::Message& message, KVTree& tree);
    void WriteGPBRepeatingValue(const google::protobuf::FieldDescriptor* field,
                                google::protobuf::Message& message, KVTree& tree);
    void WriteGPBRepeatingMessage(const google::protobuf::FieldDescriptor* field,
                                  google::protobuf::Message& message, KVTree& tree);
    // True when the name holds the repeat mark "qzr_" anywhere.
    static bool IsRepeatedField(const std::string& name);
};
