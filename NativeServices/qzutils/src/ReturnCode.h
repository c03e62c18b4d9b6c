// The result of every fallible operation: a base code that callers test, plus everything needed
// to explain the result in a log line (library or service code, message, information text and
// where the result was made).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <utility>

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

// A text of a result that reads as a const std::string&. Most results are successes whose text
// is one the program holds for its whole run; such a text is kept by pointer, so that making,
// copying and destroying the result allocates nothing. The first change makes it its own copy.
class ReturnCodeText {
  public:
    ReturnCodeText() = default;
    ReturnCodeText(const std::string& text) : m_own(text) {}
    ReturnCodeText(std::string&& text) : m_own(std::move(text)) {}
    ReturnCodeText(const char* text) : m_own(text) {}
    // Refers to text, which must outlive every result that holds it.
    static ReturnCodeText lasting(const std::string& text) {
        ReturnCodeText held;
        held.m_lasting = &text;
        return held;
    }

    const std::string& str() const { return m_lasting ? *m_lasting : m_own; }
    operator const std::string&() const { return str(); }
    const char* c_str() const { return str().c_str(); }
    const char* data() const { return str().data(); }
    std::size_t size() const { return str().size(); }
    std::size_t length() const { return str().size(); }
    bool empty() const { return str().empty(); }

    ReturnCodeText& operator=(const std::string& text) {
        m_lasting = nullptr;
        m_own = text;
        return *this;
    }
    ReturnCodeText& operator=(std::string&& text) {
        m_lasting = nullptr;
        m_own = std::move(text);
        return *this;
    }
    ReturnCodeText& operator=(const char* text) {
        m_lasting = nullptr;
        m_own = text;
        return *this;
    }
    ReturnCodeText& operator+=(const std::string& text) {
        own() += text;
        return *this;
    }
    ReturnCodeText& operator+=(const char* text) {
        own() += text;
        return *this;
    }
    ReturnCodeText& operator+=(char c) {
        own() += c;
        return *this;
    }

  private:
    std::string& own() {
        if (m_lasting) {
            m_own = *m_lasting;
            m_lasting = nullptr;
        }
        return m_own;
    }

    const std::string* m_lasting = nullptr;
    std::string m_own;
};

inline bool operator==(const ReturnCodeText& a, const ReturnCodeText& b) {
    return a.str() == b.str();
}
inline bool operator==(const ReturnCodeText& a, const std::string& b) {
    return a.str() == b;
}
inline bool operator==(const std::string& a, const ReturnCodeText& b) {
    return a == b.str();
}
inline bool operator==(const ReturnCodeText& a, const char* b) {
    return a.str() == b;
}
inline bool operator==(const char* a, const ReturnCodeText& b) {
    return a == b.str();
}
inline bool operator!=(const ReturnCodeText& a, const ReturnCodeText& b) {
    return !(a == b);
}
inline bool operator!=(const ReturnCodeText& a, const std::string& b) {
    return !(a == b);
}
inline bool operator!=(const ReturnCodeText& a, const char* b) {
    return !(a == b);
}
inline bool operator!=(const std::string& a, const ReturnCodeText& b) {
    return !(a == b);
}
inline bool operator!=(const char* a, const ReturnCodeText& b) {
    return !(a == b);
}
inline std::string operator+(const ReturnCodeText& a, const std::string& b) {
    return a.str() + b;
}
inline std::string operator+(const ReturnCodeText& a, const char* b) {
    return a.str() + b;
}
inline std::string operator+(const std::string& a, const ReturnCodeText& b) {
    return a + b.str();
}
inline std::string operator+(const char* a, const ReturnCodeText& b) {
    return a + b.str();
}
inline std::ostream& operator<<(std::ostream& out, const ReturnCodeText& text) {
    return out << text.str();
}

// Where a result was made: a literal (__FILE__) kept by pointer, any other text as a copy, so
// that a result made where it stands allocates nothing for it. A const array that is not in the
// program's read-only image is copied too.
class ReturnCodeFile {
  public:
    ReturnCodeFile() = default;
    explicit ReturnCodeFile(const char* literal) : m_literal(literal) {}
    explicit ReturnCodeFile(const std::string& text) : m_text(text) {}
    ReturnCodeFile& operator=(const std::string& text) {
        m_literal = nullptr;
        m_text = text;
        return *this;
    }

    const char* c_str() const { return m_literal ? m_literal : m_text.c_str(); }
    bool empty() const { return m_literal ? *m_literal == '\0' : m_text.empty(); }
    std::string str() const { return c_str(); }

  private:
    const char* m_literal = nullptr;
    std::string m_text;
};

class ReturnCode : public std::exception {
  public:
    ReturnCode(QZReturnCode code, const std::string& file, long long line);
    ReturnCode(QZReturnCode code, unsigned long long extendedCode, unsigned char category,
               bool failed, const std::string& message, const std::string& info,
               const std::string& file, long long line);
    // The same made where it stands (__FILE__): the file's name is kept by pointer when it is a
    // literal of the program's image, and copied otherwise.
    template <std::size_t N>
    ReturnCode(QZReturnCode code, const char (&file)[N], long long line)
        : ReturnCode(code, FileLiteral{file}, line) {}
    template <std::size_t N>
    ReturnCode(QZReturnCode code, unsigned long long extendedCode, unsigned char category,
               bool failed, const std::string& message, const std::string& info,
               const char (&file)[N], long long line)
        : ReturnCode(code, extendedCode, category, failed, message, info, FileLiteral{file}, line) {
    }
    // A writable buffer is no literal: it could change or go before the result.
    template <std::size_t N>
    ReturnCode(QZReturnCode code, char (&file)[N], long long line) = delete;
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
    const std::string& GetInfo() const { return m_info.str(); }
    const std::string& GetMessage() const { return m_message; }
    unsigned char GetCategory() const { return m_category; }
    std::string GetFile() const { return m_file.str(); }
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
    ReturnCodeFile m_file;
    long long m_line;
    std::string m_message;
    ReturnCodeText m_info;
    QZReturnCode m_baseCode;
    unsigned long long m_extendedCode;
    std::string m_errorCode;
    unsigned char m_category;
    bool m_failed;
    std::string m_errorDesc;

  private:
    struct FileLiteral {
        const char* text;
    };
    ReturnCode(QZReturnCode code, FileLiteral file, long long line);
    ReturnCode(QZReturnCode code, unsigned long long extendedCode, unsigned char category,
               bool failed, const std::string& message, const std::string& info, FileLiteral file,
               long long line);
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
