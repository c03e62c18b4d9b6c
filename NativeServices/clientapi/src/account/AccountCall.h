// One service call of the account: the request goes out through the client's envelope, the
// reply is read with the schema's rules, and every line is logged under "Client" with the
// operation's name. Messages reach the log only through Masked(), which hides each secret field.
#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "LogLevel.h"
#include "ReturnCode.h"

namespace QZClient {

class AccountCall {
  public:
    // Quiet calls carry a secret in their request or reply: the transport logs neither
    // envelope of them.
    AccountCall(const char* function, const char* command, bool quiet);

    // The debug text of a copy of the message in which each present secret field (passwords,
    // pass phrase, private hash key, device and user hashes, tokens, access code, security
    // answer, card number, security code and expiry) and each field of personal data (names,
    // e-mail addresses, every text of a postal address, telephone) is replaced by a fixed mask.
    static std::string Masked(const google::protobuf::Message& message);

    // Logs text with Masked(message) in place of its one "%s".
    void LogMessage(QZUtil::LogLevel level, const char* text,
                    const google::protobuf::Message& message, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE()) const;
    void Log(QZUtil::LogLevel level, const std::string& text, const char* file = __builtin_FILE(),
             int line = __builtin_LINE()) const;

    // Sends the request. A failure is logged with sendFailed at ERROR and returned as the
    // transport made it.
    ReturnCode Send(const google::protobuf::Message& request, const char* sendFailed,
                    const char* file = __builtin_FILE(), int line = __builtin_LINE());
    // Sends the request and reads the reply: a failed send as Send reports it, an empty or
    // malformed reply as a new result of emptyCode after emptyReply at ERROR.
    ReturnCode Exchange(const google::protobuf::Message& request, google::protobuf::Message& reply,
                        const char* sendFailed, QZReturnCode emptyCode, const char* emptyReply,
                        const char* file = __builtin_FILE(), int line = __builtin_LINE());
    // Parses the reply: false when it is empty or its bytes are malformed. Missing required
    // fields are accepted; the operation's checks decide.
    bool Read(google::protobuf::Message& reply) const;

    // Logs text at ERROR and returns rc, with info as its information text when given.
    ReturnCode Fail(ReturnCode rc, const char* text, const char* info = nullptr,
                    const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;

  private:
    const char* m_function;
    const char* m_command;
    bool m_quiet;
    std::string m_reply;
};

}  // namespace QZClient
