/*
 * Walks a protobuf message by reflection, without knowing its type at compile time, and either
 * builds a KVTree from it or prints it. ReadGPBMessage makes a node and hands each present field
 * to ReadGPBValue, which splits singular from repeated fields. Sub-messages come back into
 * ReadGPBMessage with the new node as parent, so the recursion follows the nesting of the message.
 * The dump methods branch in the same way but write to std::cout and leave m_root alone. Numbers
 * read the same in a tree and in a dump, while an enum is a bare number in the tree and a name
 * with its number in the dump.
 */
#include "GPBParser.h"

#include <charconv>
#include <iostream>
#include <type_traits>
#include <vector>

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// The classic-locale stream form of a number ("%g" with six digits for floating point), made
// without a stream: every scalar field of every payload passes here.
template <typename T>
std::string numberText(T value) {
    // The longest result is a 64-bit integer of 20 characters, such as -9223372036854775808, so
    // the buffer cannot run out and made.ec needs no check.
    char text[64];
    std::to_chars_result made;
    if constexpr (std::is_floating_point<T>::value) {
        // 1234567.0 becomes 1.23457e+06 and 0.1f becomes 0.1: digits after the sixth are rounded
        // away. The decimal sign is a point whatever the locale, which is what the parse in
        // GPBWriter expects.
        made = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
    } else {
        made = std::to_chars(text, text + sizeof text, value);
    }
    // to_chars writes no closing zero, so the end of the text has to come from made.ptr.
    return std::string(text, made.ptr);
}

// GPBWriter compares a repeated element with exactly "FALSE", capitals included; a false element
// spelt otherwise would be read as true there.
const char* boolText(bool value) {
    return value ? "TRUE" : "FALSE";
}

// The text of a singular scalar field, or of one element of a repeated one (index >= 0).
std::string scalarText(const FieldDescriptor* field, const Message& message, int index) {
    // Protobuf reflection aborts when a getter does not fit the field. Each case must therefore
    // use the getter of the field's C++ type, and a negative index may come only with a singular
    // field, an index from 0 up only with a repeated one.
    const Reflection* r = message.GetReflection();
    bool one = index < 0;
    switch (field->type()) {
        case FieldDescriptor::TYPE_DOUBLE:
            return GPBParser::lexical(one ? r->GetDouble(message, field)
                                          : r->GetRepeatedDouble(message, field, index));
        case FieldDescriptor::TYPE_FLOAT:
            return GPBParser::lexical(one ? r->GetFloat(message, field)
                                          : r->GetRepeatedFloat(message, field, index));
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_SFIXED64:
        case FieldDescriptor::TYPE_SINT64:
            // Where protobuf's 64-bit integer is a long, the call would be ambiguous, since
            // lexical has no overload for long; the cast picks one. The unsigned case below needs
            // it for the same reason.
            return GPBParser::lexical(static_cast<long long>(
                one ? r->GetInt64(message, field) : r->GetRepeatedInt64(message, field, index)));
        case FieldDescriptor::TYPE_UINT64:
        case FieldDescriptor::TYPE_FIXED64:
            return GPBParser::lexical(static_cast<unsigned long long>(
                one ? r->GetUInt64(message, field) : r->GetRepeatedUInt64(message, field, index)));
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_SFIXED32:
        case FieldDescriptor::TYPE_SINT32:
            return GPBParser::lexical(static_cast<int>(
                one ? r->GetInt32(message, field) : r->GetRepeatedInt32(message, field, index)));
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_UINT32:
            return GPBParser::lexical(static_cast<unsigned int>(
                one ? r->GetUInt32(message, field) : r->GetRepeatedUInt32(message, field, index)));
        case FieldDescriptor::TYPE_BOOL:
            return boolText(one ? r->GetBool(message, field)
                                : r->GetRepeatedBool(message, field, index));
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
            return one ? r->GetString(message, field) : r->GetRepeatedString(message, field, index);
        case FieldDescriptor::TYPE_ENUM:
            // The number is stored, not the name, and GPBWriter finds the enum value again by that
            // number.
            return GPBParser::lexical(one ? r->GetEnumValue(message, field)
                                          : r->GetRepeatedEnumValue(message, field, index));
        default:
            // Messages and groups have no scalar text, so they give an empty string.
            return std::string();
    }
}

}  // namespace

// Gives other files access to scalarText, which the unnamed namespace hides from them.
std::string GPBParser::fieldText(const FieldDescriptor* field, const Message& message, int index) {
    return scalarText(field, message, index);
}

// Elements count from 0, so key("ids", 2) gives "ids_2".
std::string GPBParser::key(const std::string& name, int index) {
    return name + "_" + std::to_string(index);
}

std::string GPBParser::lexical(unsigned int value) {
    return numberText(value);
}
std::string GPBParser::lexical(int value) {
    return numberText(value);
}
std::string GPBParser::lexical(unsigned long long value) {
    return numberText(value);
}
std::string GPBParser::lexical(long long value) {
    return numberText(value);
}
std::string GPBParser::lexical(float value) {
    return numberText(value);
}
std::string GPBParser::lexical(double value) {
    return numberText(value);
}

std::string GPBParser::GPBTypeToString(int type) {
    // Protobuf numbers its field types from 1 (double) to 18 (sint64), and the array must keep
    // that order: type 9 reads names[8], "string". A 0 or a 19 gives the error text instead of
    // reading outside the array.
    static const char* const names[] = {"double",   "float",   "int64",  "uint64", "int32",
                                        "fixed64",  "fixed32", "bool",   "string", "group",
                                        "message",  "bytes",   "uint32", "enum",   "sfixed32",
                                        "sfixed64", "sint32",  "sint64"};
    return type >= 1 && type <= 18 ? names[type - 1] : "***ERROR***";
}

std::string GPBParser::GPBLabelToString(int label) {
    // Ordered by protobuf's label numbers, which start at 1: label 3 reads names[2], "repeated".
    static const char* const names[] = {"optional", "required", "repeated"};
    return label >= 1 && label <= 3 ? names[label - 1] : "***ERROR***";
}

void GPBParser::ReadGPBMessage(const Message& message, KVTree* parent, const std::string& name) {
    // IsInitialized looks into sub-messages as well, so a required field missing deep down stops
    // the whole tree, not only its own branch.
    if (!message.IsInitialized()) {
        return;
    }
    KVTree* tree = new KVTree(message.GetDescriptor()->name(), nullptr);
    // Set before the fields are read, so the nested calls find m_root taken and the outermost node
    // stays the root.
    if (!m_root) {
        m_root = tree;
    }
    // The child is filed under the field name but keeps the message type as its own name: a field
    // "home" of type Address gives the key "home" and the m_name "Address". Without a field name
    // the type name serves as key too.
    if (parent) {
        parent->addChild(name.empty() ? tree->m_name : name, tree);
    }
    std::vector<const FieldDescriptor*> fields;
    // ListFields gives only fields that are present, meaning set singular ones and repeated ones
    // with at least one element, so an absent field leaves no trace in the tree.
    message.GetReflection()->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        ReadGPBValue(field, message, tree);
    }
}

void GPBParser::ReadGPBValue(const FieldDescriptor* field, const Message& message, KVTree* tree) {
    if (field->is_repeated()) {
        ReadGPBRepeatingValue(field, message, tree);
    } else {
        ReadGPBSingleValue(field, message, tree);
    }
}

void GPBParser::ReadGPBSingleValue(const FieldDescriptor* field, const Message& message,
                                   KVTree* tree) {
    const Reflection* r = message.GetReflection();
    // Fields coming from ListFields pass this check; it matters when the method is called directly
    // with a field that is not set.
    if (!r->HasField(message, field)) {
        return;
    }
    // Made before the type is known, so a node whose only fields are sub-messages has an empty
    // map, while a message with no field present leaves the pointer null.
    if (!tree->m_attributes) {
        tree->m_attributes = new std::map<std::string, std::string>();
    }
    switch (field->type()) {
        case FieldDescriptor::TYPE_MESSAGE:
            ReadGPBMessage(r->GetMessage(message, field), tree, field->name());
            break;
        // A group leaves neither an attribute nor a child; GPBWriter passes over groups too.
        case FieldDescriptor::TYPE_GROUP:
            break;
        default:
            (*tree->m_attributes)[field->name()] = scalarText(field, message, -1);
    }
}

void GPBParser::ReadGPBRepeatingValue(const FieldDescriptor* field, const Message& message,
                                      KVTree* tree) {
    const Reflection* r = message.GetReflection();
    if (!tree->m_attributes) {
        tree->m_attributes = new std::map<std::string, std::string>();
    }
    int size = r->FieldSize(message, field);
    for (int i = 0; i < size; ++i) {
        switch (field->type()) {
            case FieldDescriptor::TYPE_STRING:
            case FieldDescriptor::TYPE_BYTES: {
                // Two entries "a" and "b" of a field "tags" become two children under the key
                // "tags", each named "qzr_tags" and holding one attribute, tags=a and tags=b. Each
                // child owns its map, and equal keys keep the order of insertion, so the element
                // order survives.
                auto* attributes = new std::map<std::string, std::string>();
                (*attributes)[field->name()] = r->GetRepeatedString(message, field, i);
                tree->addChild(field->name(), new KVTree("qzr_" + field->name(), attributes));
                break;
            }
            case FieldDescriptor::TYPE_MESSAGE:
                ReadGPBMessage(r->GetRepeatedMessage(message, field, i), tree, field->name());
                break;
            case FieldDescriptor::TYPE_GROUP:
                break;
            // Other scalars share the node's own map, so each needs a name of its own: the values
            // 7 and 9 of a field "ids" become ids_0=7 and ids_1=9.
            default:
                (*tree->m_attributes)[key(field->name(), i)] = scalarText(field, message, i);
        }
    }
}

// Does not ask for IsInitialized as ReadGPBMessage does, so a message that still lacks required
// fields can be printed.
void GPBParser::DumpGPBMessage(const Message& message) {
    std::cout << message.GetDescriptor()->name() << "\n";
    std::vector<const FieldDescriptor*> fields;
    message.GetReflection()->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        std::cout << GPBLabelToString(field->label()) << " " << GPBTypeToString(field->type())
                  << " " << field->name() << " ";
        DumpGPBValue(field, message);
        std::cout << "\n";
    }
}

void GPBParser::DumpGPBValue(const FieldDescriptor* field, const Message& message) {
    if (field->is_repeated()) {
        DumpGPBRepeatingValue(field, message);
    } else {
        DumpGPBSingleValue(field, message);
    }
}

void GPBParser::DumpGPBSingleValue(const FieldDescriptor* field, const Message& message) {
    const Reflection* r = message.GetReflection();
    if (!r->HasField(message, field)) {
        return;
    }
    switch (field->type()) {
        case FieldDescriptor::TYPE_MESSAGE:
        case FieldDescriptor::TYPE_GROUP:
            // The nested message starts with its own name on a fresh line, set off from the label
            // and type already printed for this field. Groups are followed here as well, unlike in
            // the tree.
            std::cout << "\n\n";
            DumpGPBMessage(r->GetMessage(message, field));
            break;
        case FieldDescriptor::TYPE_ENUM: {
            const auto* value = r->GetEnum(message, field);
            std::cout << value->name() << " (" << value->number() << ")";
            break;
        }
        default:
            std::cout << scalarText(field, message, -1);
    }
}

void GPBParser::DumpGPBRepeatingValue(const FieldDescriptor* field, const Message& message) {
    const Reflection* r = message.GetReflection();
    int size = r->FieldSize(message, field);
    // The elements stay on the field's line, each followed by a space; DumpGPBMessage ends the
    // line.
    for (int i = 0; i < size; ++i) {
        switch (field->type()) {
            case FieldDescriptor::TYPE_MESSAGE:
            case FieldDescriptor::TYPE_GROUP:
                break;
            case FieldDescriptor::TYPE_ENUM: {
                const auto* value = r->GetRepeatedEnum(message, field, i);
                std::cout << value->name() << " (" << value->number() << ") ";
                break;
            }
            default:
                std::cout << scalarText(field, message, i) << " ";
        }
    }
}
