/*
 * Lists the identities of the objects in a protobuf message tree as pairs of type name and uid,
 * without building the objects. ReadPayloadIdentities clears the result, then has one Reader walk
 * the tree depth first, a parent recorded before its parts. The caller's function names, for a
 * type, the attribute that holds its uid; the walk passes each uid down for parts that take their
 * parent's. One row count runs through the whole walk, and passing the bound abandons it with an
 * empty result.
 */
#include "PayloadIdentities.h"

#include <google/protobuf/descriptor.h>

#include <cstdlib>

#include "GPBParser.h"

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace QZInternal {

namespace {

class Reader {
  public:
    Reader(const std::function<const std::string&(const std::string&)>& identifierField,
           size_t maxRows, PayloadIdentities& out)
        : m_field(identifierField), m_maxRows(maxRows), m_out(out) {}

    // False once the objects outnumber the bound.
    bool walk(const Message& message, const std::string& parentUid) {
        // Objects without a uid count too. With a bound of 2, the third object makes m_rows 3 and
        // stops the walk.
        if (++m_rows > m_maxRows) {
            return false;
        }
        const std::string& name = message.GetDescriptor()->name();
        const std::string& field = m_field(name);
        std::string uid;
        if (name == "ContributorV1") {
            // Absent parts leave their separators, so lastName "a" and role "b" give "a@@@b". This
            // uid is never empty.
            uid = text(message, "lastName") + "@" + text(message, "firstName") + "@" +
                  text(message, "middleName") + "@" + text(message, "role");
        } else if (field == "__PARENT__") {
            // Empty at the root, which then records nothing.
            uid = parentUid;
        } else if (!field.empty()) {
            uid = text(message, field);
        }
        // An object without a uid is left out, but its parts are still walked.
        if (!uid.empty()) {
            m_out.identities.emplace_back(name, uid);
        }
        const Reflection* r = message.GetReflection();
        std::vector<const FieldDescriptor*> fields;
        // ListFields gives only fields that are set, so the singular GetMessage below reads a part
        // that is present.
        r->ListFields(message, &fields);
        for (const FieldDescriptor* child : fields) {
            if (child->type() == FieldDescriptor::TYPE_MESSAGE) {
                int count = child->is_repeated() ? r->FieldSize(message, child) : 1;
                for (int i = 0; i < count; ++i) {
                    const Message& sub = child->is_repeated()
                                             ? r->GetRepeatedMessage(message, child, i)
                                             : r->GetMessage(message, child);
                    // A part missing a required field is no object of the tree.
                    if (sub.IsInitialized() && !walk(sub, uid)) {
                        return false;
                    }
                }
            } else if (child->is_repeated() && (child->type() == FieldDescriptor::TYPE_STRING ||
                                                child->type() == FieldDescriptor::TYPE_BYTES)) {
                // Each entry an object of its own, holding the entry under the field's name.
                const std::string entryName = "qzr_" + child->name();
                const std::string& entryField = m_field(entryName);
                for (int i = 0, n = r->FieldSize(message, child); i < n; ++i) {
                    if (++m_rows > m_maxRows) {
                        return false;
                    }
                    // Under "__PARENT__" all entries share this object's uid, and the repeated
                    // pairs are kept. An entry that gets no uid still counts as a row.
                    std::string entryUid = entryField == "__PARENT__" ? uid
                                           : entryField == child->name()
                                               ? r->GetRepeatedString(message, child, i)
                                               : std::string();
                    if (!entryUid.empty()) {
                        m_out.identities.emplace_back(entryName, entryUid);
                    }
                }
            }
        }
        return true;
    }

  private:
    // The text the field's attribute has in the tree: a set scalar under its name, an element
    // of a repeated scalar under name_index; else empty.
    static std::string text(const Message& message, const std::string& attribute) {
        const Descriptor* type = message.GetDescriptor();
        const FieldDescriptor* field = type->FindFieldByName(attribute);
        if (field && !field->is_repeated()) {
            // HasField keeps an unset field's default value from passing as a uid.
            return scalar(field) && message.GetReflection()->HasField(message, field)
                       ? GPBParser::fieldText(field, message, -1)
                       : std::string();
        }
        size_t cut = attribute.rfind('_');
        // Accepts one to nine digits after the last underscore, so the index fits an int:
        // "pages_12" has cut 5 and 8 - 5 = 3.
        if (cut == std::string::npos || cut + 1 == attribute.size() ||
            attribute.find_first_not_of("0123456789", cut + 1) != std::string::npos ||
            attribute.size() - cut > 10) {
            return std::string();
        }
        field = type->FindFieldByName(attribute.substr(0, cut));
        // Entries of repeated strings and bytes are objects of their own in walk, not attributes
        // of this one.
        if (!field || !field->is_repeated() || !scalar(field) ||
            field->type() == FieldDescriptor::TYPE_STRING ||
            field->type() == FieldDescriptor::TYPE_BYTES) {
            return std::string();
        }
        long index = std::strtol(attribute.c_str() + cut + 1, nullptr, 10);
        // Rebuilding the name refuses any spelling of the index that key would not produce. With
        // three elements, indexes 0 to 2 pass.
        if (GPBParser::key(field->name(), static_cast<int>(index)) != attribute ||
            index >= message.GetReflection()->FieldSize(message, field)) {
            return std::string();
        }
        return GPBParser::fieldText(field, message, static_cast<int>(index));
    }

    static bool scalar(const FieldDescriptor* field) {
        return field->type() != FieldDescriptor::TYPE_MESSAGE &&
               field->type() != FieldDescriptor::TYPE_GROUP;
    }

    // Held by reference, like m_out, so a Reader must not outlive the call that made it.
    const std::function<const std::string&(const std::string&)>& m_field;
    size_t m_maxRows;
    size_t m_rows = 0;
    PayloadIdentities& m_out;
};

}  // namespace

// Returns false, with out reset, when the message lacks a required field or has more than maxRows
// objects.
bool ReadPayloadIdentities(
    const Message& message,
    const std::function<const std::string&(const std::string&)>& identifierField, size_t maxRows,
    PayloadIdentities& out) {
    out = PayloadIdentities();
    if (!message.IsInitialized()) {
        return false;
    }
    Reader reader(identifierField, maxRows, out);
    if (!reader.walk(message, std::string())) {
        // Drops the pairs gathered before the bound was hit, so a caller never sees a partial
        // list.
        out = PayloadIdentities();
        return false;
    }
    // Only direct fields of the root are searched for a product, not deeper levels.
    if (message.GetDescriptor()->name() == "LibraryItemV2") {
        const Reflection* r = message.GetReflection();
        std::vector<const FieldDescriptor*> fields;
        r->ListFields(message, &fields);
        for (const FieldDescriptor* field : fields) {
            if (field->type() != FieldDescriptor::TYPE_MESSAGE ||
                field->message_type()->name() != "LibraryProductV2") {
                continue;
            }
            int count = field->is_repeated() ? r->FieldSize(message, field) : 1;
            // Stops at the first initialized product; later fields then skip this loop.
            for (int i = 0; i < count && !out.holdsProduct; ++i) {
                const Message& sub = field->is_repeated() ? r->GetRepeatedMessage(message, field, i)
                                                          : r->GetMessage(message, field);
                out.holdsProduct = sub.IsInitialized();
            }
        }
    }
    return true;
}

}  // namespace QZInternal
