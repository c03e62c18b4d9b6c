// The result of every fallible operation: a base code that callers test, plus everything needed
// to explain the result in a log line (library or service code, message, information text and
// where the result was made).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "LogLevel.h"
#include "QZReturnCode.h"

namespace commons {
class Error;
}
namespace QZClient {
class CallbackBase;
}

namespace QZUtil {
// The enumerator name of a code; "*** UNKNOWN ERROR ***" for a code without one.
const char* returnCodeToString(QZReturnCode code);
}  // namespace QZUtil

// Categories of a result.
enum : unsigned char {
    kReturnCodeCategory_Plain = 0,  // plain and service results
    kReturnCodeCategory_HTTP = 2,
    kReturnCodeCategory_System = 4,  // errno, libcurl, SQLite, minizip, server
};

class ReturnCode : public std::exception {
  public:
    ReturnCode(QZReturnCode code, const std::string& file, long long line);
    ReturnCode(QZReturnCode code, unsigned long long extendedCode, unsigned char category,
               bool failed, const std::string& message, const std::string& info,
               const std::string& file, long long line);
    ReturnCode(const ReturnCode& other);
    ReturnCode& operator=(const ReturnCode& other);
    ~ReturnCode() override;

    const char* what() const noexcept override;

    operator QZReturnCode() const { return m_baseCode; }
    QZReturnCode GetBaseCode() const { return m_baseCode; }
    bool operator==(QZReturnCode code) const { return m_baseCode == code; }
    bool operator!=(QZReturnCode code) const { return m_baseCode != code; }
    bool operator==(const std::string& errorCode) const { return m_errorCode == errorCode; }
    bool operator!=(const std::string& errorCode) const { return m_errorCode != errorCode; }
    // Without these, comparing with a string literal would be ambiguous.
    bool operator==(const char* errorCode) const { return m_errorCode == errorCode; }
    bool operator!=(const char* errorCode) const { return m_errorCode != errorCode; }

    unsigned long long GetExtendedCode() const { return m_extendedCode; }
    bool failed() const { return m_failed; }
    const std::string& GetInfo() const { return m_info; }
    const std::string& GetMessage() const { return m_message; }
    unsigned char GetCategory() const { return m_category; }
    const std::string& GetFile() const { return m_file; }
    long long GetLine() const { return m_line; }
    const std::string& GetErrorCode() const { return m_errorCode; }
    const std::string& GetErrorDesc() const { return m_errorDesc; }

    const char* GetBaseString() const;
    std::string GetDescriptiveError() const;
    void Log(const char* subsystem, QZUtil::LogLevel level) const;

    static std::string GetHTTPString(int status);

    static ReturnCode GetReturnCodeFromErrno(int errnum, QZReturnCode code, const std::string& file,
                                             long long line);
    static ReturnCode GetReturnCodeFromLibcurl(int curlCode, const std::string& info,
                                               const std::string& file, long long line);
    static ReturnCode GetReturnCodeFromSQLite(int sqliteCode, const std::string& info,
                                              const std::string& file, long long line);
    static ReturnCode GetReturnCodeFromServer(QZReturnCode code, int extended, std::string message,
                                              const std::string& file, long long line);
    static ReturnCode GetReturnCodeFromMiniZipStatusCode(int status, const std::string& file,
                                                         long long line);
    static ReturnCode GetReturnCodeFromHTTPStatusCode(unsigned long status, const std::string& file,
                                                      long long line);
    static ReturnCode GetReturnCodeFromCloudError(const commons::Error* error,
                                                  const std::string& info, QZReturnCode code,
                                                  const std::string& file, long long line);
    static ReturnCode GetReturnCodeFromSimulatedCloudError(const std::string& errorCode,
                                                           const std::string& file, long long line);

    // Callers set and amend these after construction (the information text above all).
    std::string m_file;
    long long m_line;
    std::string m_message;
    std::string m_info;
    QZReturnCode m_baseCode;
    unsigned long long m_extendedCode;
    std::string m_errorCode;
    unsigned char m_category;
    bool m_failed;
    std::string m_errorDesc;

  private:
    void Init();

    mutable std::string m_what;
};

// Known service error codes and the user messages that go with them.
extern const std::string CLOUD_ERROR_INCORRECT_PASSWORD;
extern const std::string CLOUD_ERROR_ACCOUNT_AUTH_TOKEN_EXPIRED;
extern const std::string CLOUD_ERROR_NO_CREDIT_CARD_ON_FILE;

struct CloudErrorCodeEntry {
    std::string code;  // empty in the terminating row
    const char* message;
};
extern const CloudErrorCodeEntry g_CloudErrorCodes[];

namespace QZClient {

// A result that reports itself, once, to a completion callback when it goes out of scope. The
// operation that owns it assigns its final result into it.
class ReturnCodeAutoCallback : public ReturnCode {
  public:
    ReturnCodeAutoCallback(const std::string& file, const CallbackBase& callback);
    ReturnCodeAutoCallback(const ReturnCodeAutoCallback&) = delete;
    ReturnCodeAutoCallback& operator=(const ReturnCode& result) {
        ReturnCode::operator=(result);
        return *this;
    }
    ~ReturnCodeAutoCallback() override;

  private:
    const CallbackBase& m_callback;
};

}  // namespace QZClient

// Shorthand for the common case of a result made where it stands.
#define QZ_RC(code) ReturnCode((code), __FILE__, __LINE__)
