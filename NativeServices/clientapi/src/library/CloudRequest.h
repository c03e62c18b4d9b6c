// One request of the library to the cloud service: the request goes out through the client's
// envelope with a default callback, and the reply is read with the schema's rules. Every line is
// logged under the caller's subsystem with the operation's name as function.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "LogLevel.h"
#include "ReturnCode.h"

namespace QZClient {

class CloudRequest {
  public:
    CloudRequest(const char* subsystem, const char* function, const char* command, int version);

    // Logs text with the message's debug text in place of its one "%s".
    void LogMessage(QZUtil::LogLevel level, const char* text,
                    const google::protobuf::Message& message, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE()) const;
    void Log(QZUtil::LogLevel level, const std::string& text, const char* file = __builtin_FILE(),
             int line = __builtin_LINE()) const;

    // Sends the request. A failure is logged with sendFailed at ERROR and returned as the
    // transport made it.
    ReturnCode Send(const google::protobuf::Message& request, const char* sendFailed,
                    const char* file = __builtin_FILE(), int line = __builtin_LINE());
    // Parses the reply: false when it is empty or its bytes are malformed (the message is then
    // left empty). Missing required fields are accepted; the operation uses what is there.
    bool Read(google::protobuf::Message& reply) const;

  private:
    const char* m_subsystem;
    const char* m_function;
    const char* m_command;
    int m_version;
    std::string m_reply;
};

}  // namespace QZClient
