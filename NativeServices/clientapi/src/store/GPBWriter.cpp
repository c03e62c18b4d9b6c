/*
 * Copies a KVTree into a protobuf message by matching attribute names and child keys to field
 * names. ReadKvtree goes through a node's attributes first and its children second; the Write
 * methods look the values up again in the node by field name, and putScalar turns the text into
 * the field's type. Sub-messages go back into ReadKvtree with the child node and the nested
 * message, so tree and message are descended together. The message is not cleared first: singular
 * fields are overwritten and repeated ones appended to, so filling one message twice doubles its
 * repeated elements.
 */
#include "GPBWriter.h"

#include <strings.h>

#include <locale>
#include <set>
#include <sstream>

using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// Stream extraction into a value that starts at 0; a text that does not parse gives 0.
template <typename T>
T parse(const std::string& text) {
    std::istringstream in(text);
    // A new stream takes the global locale, in which a comma may be the decimal sign; the classic
    // one reads "1.5" the same everywhere.
    in.imbue(std::locale::classic());
    T value = 0;
    in >> value;
    // Extraction stops at the first character that does not fit, so "12 rows" gives 12. A number
    // too large for T fails, so "3000000000" read as a 32-bit int gives 0, not the largest int.
    return in.fail() ? T(0) : value;
}

// A missing map, a missing name and an empty value all give an empty string; the callers cannot
// tell them apart.
std::string attribute(KVTree& tree, const std::string& name) {
    if (!tree.m_attributes) {
        return std::string();
    }
    auto found = tree.m_attributes->find(name);
    return found == tree.m_attributes->end() ? std::string() : found->second;
}

bool singleBool(const std::string& text) {
    // Anything but an empty text, "0" or "false" in any case counts as true, so "2" and "no" are
    // both true.
    return !(text.empty() || text == "0" || strcasecmp(text.c_str(), "false") == 0);
}

// Sets (element < 0) or adds one scalar value of the field from its text.
void putScalar(const FieldDescriptor* field, Message& message, const std::string& text, bool add) {
    // Reflection aborts when Add is used on a singular field or Set on a repeated one, so add must
    // match the field's label.
    const Reflection* r = message.GetReflection();
    switch (field->type()) {
        case FieldDescriptor::TYPE_DOUBLE:
            add ? r->AddDouble(&message, field, parse<double>(text))
                : r->SetDouble(&message, field, parse<double>(text));
            break;
        case FieldDescriptor::TYPE_FLOAT:
            add ? r->AddFloat(&message, field, parse<float>(text))
                : r->SetFloat(&message, field, parse<float>(text));
            break;
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_SFIXED64:
        case FieldDescriptor::TYPE_SINT64:
            add ? r->AddInt64(&message, field, parse<long long>(text))
                : r->SetInt64(&message, field, parse<long long>(text));
            break;
        case FieldDescriptor::TYPE_UINT64:
        case FieldDescriptor::TYPE_FIXED64:
            add ? r->AddUInt64(&message, field, parse<unsigned long long>(text))
                : r->SetUInt64(&message, field, parse<unsigned long long>(text));
            break;
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_SFIXED32:
        case FieldDescriptor::TYPE_SINT32:
            add ? r->AddInt32(&message, field, parse<int>(text))
                : r->SetInt32(&message, field, parse<int>(text));
            break;
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_UINT32:
            add ? r->AddUInt32(&message, field, parse<unsigned int>(text))
                : r->SetUInt32(&message, field, parse<unsigned int>(text));
            break;
        case FieldDescriptor::TYPE_BOOL:
            // A repeated element is false only for the parser's own "FALSE".
            add ? r->AddBool(&message, field, text != "FALSE")
                : r->SetBool(&message, field, singleBool(text));
            break;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
            add ? r->AddString(&message, field, text) : r->SetString(&message, field, text);
            break;
        case FieldDescriptor::TYPE_ENUM: {
            // An enum text is a number; a name such as "RED" parses as 0 and selects the value
            // numbered 0, if there is one. For an undeclared number the field stays as it was, or
            // no element is added.
            const EnumValueDescriptor* value =
                field->enum_type()->FindValueByNumber(parse<int>(text));
            if (value) {
                add ? r->AddEnum(&message, field, value) : r->SetEnum(&message, field, value);
            }
            break;
        }
        // Messages and groups are turned away by both callers before they get here.
        default:
            break;
    }
}

}  // namespace

// ReadKvtree asks this about attribute names and child keys that have already matched a field of
// the message.
bool GPBWriter::IsRepeatedField(const std::string& name) {
    return name.find("qzr_") != std::string::npos;
}

void GPBWriter::ReadKvtree(KVTree& tree, Message& message) {
    const google::protobuf::Descriptor* descriptor = message.GetDescriptor();
    if (tree.m_attributes) {
        for (const auto& entry : *tree.m_attributes) {
            const FieldDescriptor* field = descriptor->FindFieldByName(entry.first);
            if (!field) {
                continue;
            }
            // A repeated field without the mark in its name is passed over in this loop; its
            // elements are taken from the children below.
            if (IsRepeatedField(entry.first)) {
                WriteGPBRepeatingValue(field, message, tree);
            } else if (!field->is_repeated()) {
                WriteGPBSingleValue(field, message, tree);
            }
        }
    }
    if (tree.m_children) {
        // The multimap lists a key once per child. Without the set, three children under one key
        // would start three writes of three elements each and leave nine.
        std::set<std::string> keys;
        for (const auto& child : *tree.m_children) {
            keys.insert(child.first);
        }
        for (const std::string& key : keys) {
            const FieldDescriptor* field = descriptor->FindFieldByName(key);
            if (!field) {
                continue;
            }
            // Each write takes every child under the key, so a key is written once.
            if (!field->is_repeated() && !IsRepeatedField(key)) {
                WriteGPBSingleValue(field, message, tree);
            } else if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
                // Message elements need the recursion into ReadKvtree, which
                // WriteGPBRepeatingValue does not do.
                WriteGPBRepeatingMessage(field, message, tree);
            } else {
                WriteGPBRepeatingValue(field, message, tree);
            }
        }
    }
}

void GPBWriter::WriteGPBSingleValue(const FieldDescriptor* field, Message& message, KVTree& tree) {
    if (field->type() == FieldDescriptor::TYPE_GROUP) {
        return;
    }
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
        if (!tree.m_children) {
            return;
        }
        auto range = tree.m_children->equal_range(field->name());
        // MutableMessage creates the sub-message on first use and returns the same one after that,
        // so several children under the key merge: later singular values win and repeated ones add
        // up. A child without any fields still marks the sub-message as present.
        for (auto child = range.first; child != range.second; ++child) {
            if (child->second) {
                ReadKvtree(*child->second,
                           *message.GetReflection()->MutableMessage(&message, field));
            }
        }
        return;
    }
    // For an int32 field, "0" sets 0 while an empty text leaves the field unset. For strings and
    // bytes an empty text is a value and is set.
    std::string text = attribute(tree, field->name());
    if (text.empty() && field->type() != FieldDescriptor::TYPE_STRING &&
        field->type() != FieldDescriptor::TYPE_BYTES) {
        // A row without a value sends none: an invented false or 0 would become the service's
        // value, and the row would never hear back that it differs.
        return;
    }
    putScalar(field, message, text, false);
}

void GPBWriter::WriteGPBRepeatingValue(const FieldDescriptor* field, Message& message,
                                       KVTree& tree) {
    if (!tree.m_children || field->type() == FieldDescriptor::TYPE_GROUP ||
        field->type() == FieldDescriptor::TYPE_MESSAGE) {
        return;
    }
    // Each child holds its element under the field's own name, the form GPBParser builds. Equal
    // keys come in insertion order, so the elements keep their order; a child without the
    // attribute adds an empty string to a string field and 0 to a number field.
    auto range = tree.m_children->equal_range(field->name());
    for (auto child = range.first; child != range.second; ++child) {
        if (child->second) {
            putScalar(field, message, attribute(*child->second, field->name()), true);
        }
    }
}

void GPBWriter::WriteGPBRepeatingMessage(const FieldDescriptor* field, Message& message,
                                         KVTree& tree) {
    if (!tree.m_children) {
        return;
    }
    auto range = tree.m_children->equal_range(field->name());
    for (auto child = range.first; child != range.second; ++child) {
        if (child->second) {
            // AddMessage appends the element before the child is read, so a child without any
            // fields still counts as an element.
            ReadKvtree(*child->second, *message.GetReflection()->AddMessage(&message, field));
        }
    }
}
