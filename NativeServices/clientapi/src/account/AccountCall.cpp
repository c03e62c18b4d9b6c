/*
 * Carries one account request to the service and hands back a parsed reply, while keeping secrets
 * out of the log. Exchange joins the two halves: Send leaves the raw reply bytes in m_reply, and
 * Read parses them from there, so Send has to come first on the same object and a second Send
 * replaces the earlier reply. Fail turns a problem into one logged line and the code to return.
 * Messages are logged through Masked, which edits a copy, so the message being sent or used by the
 * caller stays whole.
 */
#include "AccountCall.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <cctype>
#include <memory>

#include "CallbackBase.h"
#include "Client.h"
#include "CloudSchema.h"
#include "Logger.h"

namespace QZClient {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The same eight characters stand in for every value, so the log does not give away the length of
// a secret either.
const char* const kMask = "********";

// Field names (compared without regard to case) whose values never reach the log: secrets,
// and the user's personal data (names, e-mail and postal addresses, telephone).
const char* const kSecretFields[] = {
    "password",    "newPassword", "passphrase",     "hashPrivateKey", "deviceHash", "userHash",
    "token",       "accesscode",  "securityAnswer", "cardNumber",     "cvs",        "expiredMonth",
    "expiredYear", "email",       "newEmail",       "adobeID",        "firstName",  "lastName",
    "company",     "address1",    "address2",       "address3",       "city",       "zipCode",
    "phone",       "nickName",
};
// A postal address is personal as a whole: every text of it is masked.
const char kAddressMessage[] = "account.AddressV1";

// Both texts must end together, so "Email" matches "email" but "emailAddress" does not. The casts
// keep bytes above 127 from reaching tolower as negative numbers, for which it is undefined.
bool sameLetters(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && !b[i];
}

bool isSecret(const FieldDescriptor* field) {
    for (const char* name : kSecretFields) {
        if (sameLetters(field->name(), name)) {
            return true;
        }
    }
    return false;
}

// Messages of the schema nest a few levels at most; the bound only stops a cycle of types.
const int kMaxDepth = 32;

void mask(Message& message, int depth) {
    const Reflection* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    // ListFields gives only the fields that are set, so absent ones stay absent in the log. The
    // list is a separate vector, which lets the loop clear fields of the message while it runs.
    reflection->ListFields(message, &fields);
    bool address = message.GetDescriptor()->full_name() == kAddressMessage;
    for (const FieldDescriptor* field : fields) {
        bool nested = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE;
        bool text = field->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
        // A nested message is never masked as a whole, even when its name is on the list: the walk
        // goes into it and judges its fields one by one.
        if ((isSecret(field) || (address && text)) && !nested) {
            if (field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
                reflection->ClearField(&message, field);  // a number has no mask: left out
            } else if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                    reflection->SetRepeatedString(&message, field, i, kMask);
                }
            } else {
                reflection->SetString(&message, field, kMask);
            }
        } else if (nested && depth < kMaxDepth) {
            if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                    mask(*reflection->MutableRepeatedMessage(&message, field, i), depth + 1);
                }
            } else {
                mask(*reflection->MutableMessage(&message, field), depth + 1);
            }
        } else if (nested) {
            // Messages nested below the depth limit are dropped, since printing them would show
            // fields that were never checked.
            reflection->ClearField(&message, field);
        }
    }
    // Unknown fields could be anything the service sent.
    reflection->MutableUnknownFields(&message)->Clear();
}

}  // namespace

AccountCall::AccountCall(const char* function, const char* command, bool quiet)
    : m_function(function), m_command(command), m_quiet(quiet) {}

std::string AccountCall::Masked(const Message& message) {
    // New() makes an empty message of the same concrete type, which the caller owns; the
    // unique_ptr frees it.
    std::unique_ptr<Message> copy(message.New());
    copy->CopyFrom(message);
    mask(*copy, 0);
    return copy->DebugString();
}

void AccountCall::LogMessage(QZUtil::LogLevel level, const char* text, const Message& message,
                             const char* file, int line) const {
    std::string out = text;
    size_t slot = out.find("%s");
    if (slot != std::string::npos) {
        out.replace(slot, 2, Masked(message));
    }
    Log(level, out, file, line);
}

void AccountCall::Log(QZUtil::LogLevel level, const std::string& text, const char* file,
                      int line) const {
    // The finished text is passed as an argument and not as the format, so a percent sign inside a
    // logged message is printed as it is.
    QZUtil::Logger::log("Client", level, file, line, m_function, "%s", text.c_str());
}

ReturnCode AccountCall::Send(const Message& request, const char* sendFailed, const char* file,
                             int line) {
    // Emptied before the call and again after a failure, so Read can never take an older or
    // partial reply for this one. The partial serialization lets a request go out even when a
    // required field is unset.
    m_reply.clear();
    ReturnCode result = Client::GetClient().SendToCloud(
        m_command, 1, request.SerializePartialAsString(), m_reply, m_quiet, false, CallbackBase());
    if (result.failed()) {
        m_reply.clear();
        Log(QZUtil::kLogLevel_Error, sendFailed, file, line);
    }
    return result;
}

ReturnCode AccountCall::Exchange(const Message& request, Message& reply, const char* sendFailed,
                                 QZReturnCode emptyCode, const char* emptyReply, const char* file,
                                 int line) {
    ReturnCode result = Send(request, sendFailed, file, line);
    // Read runs only after a successful send; a failed send keeps the transport's own code and
    // emptyCode is not used.
    if (result.failed() || Read(reply)) {
        return result;
    }
    return Fail(ReturnCode(emptyCode, file, line), emptyReply, nullptr, file, line);
}

bool AccountCall::Read(Message& reply) const {
    if (m_reply.empty()) {
        return false;
    }
    std::string missing;
    if (QZSchema::ParseCloudMessage(m_reply, &reply, &missing)) {
        return true;
    }
    if (!missing.empty()) {
        return true;  // well-formed, only required fields absent
    }
    // Drops whatever was parsed before the bytes turned out malformed, so the caller finds no
    // half-filled reply.
    reply.Clear();
    return false;
}

ReturnCode AccountCall::Fail(ReturnCode rc, const char* text, const char* info, const char* file,
                             int line) const {
    Log(QZUtil::kLogLevel_Error, text, file, line);
    // Without info, the text already in rc stays, which keeps the details of a result that came
    // from another call.
    if (info) {
        rc.m_info = info;
    }
    return rc;
}

}  // namespace QZClient
