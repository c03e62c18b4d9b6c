/*
 * Carries one protobuf message to the cloud service and reads the answer. Send stores the raw
 * reply in m_reply and Read parses it afterwards, so Read yields something only after a Send that
 * succeeded with a non-empty reply. Logging goes through Log, which adds the caller's subsystem
 * and function.
 */
#include "CloudRequest.h"

#include "CallbackBase.h"
#include "Client.h"
#include "CloudSchema.h"
#include "Logger.h"

namespace QZClient {

// Keeps the three pointers without copying, so the texts must outlive the request; string literals
// do.
CloudRequest::CloudRequest(const char* subsystem, const char* function, const char* command,
                           int version)
    : m_subsystem(subsystem), m_function(function), m_command(command), m_version(version) {}

void CloudRequest::LogMessage(QZUtil::LogLevel level, const char* text,
                              const google::protobuf::Message& message, const char* file,
                              int line) const {
    std::string out = text;
    size_t slot = out.find("%s");
    if (slot != std::string::npos) {
        out.replace(slot, 2, message.DebugString());
    }
    Log(level, out, file, line);
}

void CloudRequest::Log(QZUtil::LogLevel level, const std::string& text, const char* file,
                       int line) const {
    // Passed as an argument, not as the format, so percent signs in the text stay literal.
    QZUtil::Logger::log(m_subsystem, level, file, line, m_function, "%s", text.c_str());
}

ReturnCode CloudRequest::Send(const google::protobuf::Message& request, const char* sendFailed,
                              const char* file, int line) {
    // A reused request must not hand an earlier reply to Read.
    m_reply.clear();
    ReturnCode result =
        Client::GetClient().SendToCloud(m_command, m_version, request.SerializePartialAsString(),
                                        m_reply, false, false, CallbackBase());
    if (result.failed()) {
        m_reply.clear();
        Log(QZUtil::kLogLevel_Error, sendFailed, file, line);
    }
    return result;
}

bool CloudRequest::Read(google::protobuf::Message& reply) const {
    reply.Clear();
    if (m_reply.empty()) {
        return false;
    }
    std::string missing;
    // A failed parse still counts when missing names the absent required fields.
    if (QZSchema::ParseCloudMessage(m_reply, &reply, &missing) || !missing.empty()) {
        return true;
    }
    // Malformed bytes: nothing half-read is used.
    reply.Clear();
    return false;
}

}  // namespace QZClient
