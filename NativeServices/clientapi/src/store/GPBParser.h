// Turns any protobuf message into a key/value tree through the reflection interface: scalar
// fields become attributes, sub-messages children under their field names, and each entry of a
// repeated text field a child "qzr_" + field name holding one attribute.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>

#include "KVTree.h"

class GPBParser {
  public:
    GPBParser() : m_root(nullptr) {}

    // A message missing a required field gives no tree. The first tree made becomes m_root,
    // which the caller takes and owns.
    void ReadGPBMessage(const google::protobuf::Message& message, KVTree* parent,
                        const std::string& name);
    void ReadGPBValue(const google::protobuf::FieldDescriptor* field,
                      const google::protobuf::Message& message, KVTree* tree);
    void ReadGPBSingleValue(const google::protobuf::FieldDescriptor* field,
                            const google::protobuf::Message& message, KVTree* tree);
    void ReadGPBRepeatingValue(const google::protobuf::FieldDescriptor* field,
                               const google::protobuf::Message& message, KVTree* tree);

    static std::string key(const std::string& name, int index);
    // The attribute text of a scalar field, or of its element index of a repeated one (index >= 0).
    static std::string fieldText(const google::protobuf::FieldDescriptor* field,
                                 const google::protobuf::Message& message, int index);
    static std::string lexical(unsigned int value);
    static std::string lexical(int value);
    static std::string lexical(unsigned long long value);
    static std::string lexical(long long value);
    static std::string lexical(float value);
    static std::string lexical(double value);
    static std::string GPBTypeToString(int type);
    static std::string GPBLabelToString(int label);

    // A readable form of the message on standard output, for diagnosis.
    void DumpGPBMessage(const google::protobuf::Message& message);
    void DumpGPBValue(const google::protobuf::FieldDescriptor* field,
                      const google::protobuf::Message& message);
    void DumpGPBSingleValue(const google::protobuf::FieldDescriptor* field,
                            const google::protobuf::Message& message);
    void DumpGPBRepeatingValue(const google::protobuf::FieldDescriptor* field,
                               const google::protobuf::Message& message);

    KVTree* m_root;
};
