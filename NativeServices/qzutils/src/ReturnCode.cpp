/*
 * Builds result objects, which are also exceptions, from the error numbers of errno, libcurl,
 * SQLite, MiniZip, HTTP and the server. The static functions map a foreign number to a base code,
 * keep the number itself as the extended code and hand both to the long constructor. Each
 * constructor runs Init, which derives the error code text and completes the info text. The tables
 * at the top supply names and messages. The descriptive text is put together only when what, Log
 * or a caller asks for it.
 */
#include "ReturnCode.h"

#include <curl/curl.h>
#include <errno.h>
#include <link.h>
#include <string.h>

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "CallbackBase.h"
#include "Logger.h"

namespace {

// The two texts serve different readers: returnCodeToString takes the name and GetBaseString the
// base, each with its own fallback for null. The MiniZip row, for instance, has no name and so
// reads "*** UNKNOWN ERROR ***" there, while its base string is "MiniZip Exception".
struct CodeText {
    QZReturnCode code;
    const char* name;  // null: no name text
    const char* base;  // null: no base string
};

// The order of the rows does not matter, but a code should have one row only, since the search
// stops at the first match. A code without a row gets both fallback texts.
const CodeText kCodeTexts[] = {
    {kReturnCode_OK, "kReturnCode_OK", "OK"},
    {kReturnCode_ConnectionException, "kReturnCode_ConnectionException", "ConnectionException"},
    {kReturnCode_AlreadyRegisteredException, "kReturnCode_AlreadyRegisteredException",
     "AlreadyRegisteredException"},
    {kReturnCode_NotRegisteredException, "kReturnCode_NotRegisteredException",
     "NotRegisteredException"},
    {kReturnCode_NotFoundException, "kReturnCode_NotFoundException", "NotFoundException"},
    {kReturnCode_WebserviceException, "kReturnCode_WebserviceException", "WebserviceException"},
    {kReturnCode_IllegalArgumentException, "kReturnCode_IllegalArgumentException",
     "IllegalArgumentException"},
    {kReturnCode_DataStoreException, "kReturnCode_DataStoreException", "DataStoreException"},
    {kReturnCode_GenericErrorException, "kReturnCode_GenericErrorException",
     "GenericErrorException"},
    {kReturnCode_PendingOperationException, "kReturnCode_PendingOperationException",
     "PendingOperationException"},
    {kReturnCode_XMLParserException, "kReturnCode_XMLParserException", "XMLParserException"},
    {kReturnCode_FilesExistsException, "kReturnCode_FilesExistsException", "FilesExistsException"},
    {kReturnCode_HTTP3xxClientErrorException, "kReturnCode_HTTP3xxClientErrorException",
     "HTTP3xxClientErrorException"},
    {kReturnCode_HTTP4xxClientErrorException, "kReturnCode_HTTP4xxClientErrorException",
     "HTTP4xxClientErrorException"},
    {kReturnCode_HTTP5xxServerErrorException, "kReturnCode_HTTP5xxServerErrorException",
     "HTTP5xxServerErrorException"},
    {kReturnCode_NetworkException, "kReturnCode_NetworkException", "NetworkException"},
    {kReturnCode_FileTypeNotSupported, "kReturnCode_FileTypeNotSupported", "FileTypeNotSupported"},
    {kReturnCode_HTTP6xxServerErrorException, "kReturnCode_HTTP6xxServerErrorException",
     "HTTP6xxServerErrorException"},
    {kReturnCode_GenericErrorExceptionPleaseRetry, "kReturnCode_GenericErrorExceptionPleaseRetry",
     "GenericErrorExceptionPleaseRetry"},
    {kReturnCode_DownloadCanceled, "kReturnCode_DownloadCanceled", "DownloadCanceled"},
    {kReturnCode_GenericWin32Exception, "kReturnCode_GenericWin32Exception",
     "GenericWin32Exception"},
    {kReturnCode_GenericStdCError, "kReturnCode_GenericStdCError", "GenericStdCError"},
    {kReturnCode_HTTP1xxSuccess, "kReturnCode_HTTP1xxSuccess", "HTTP1xxSuccess"},
    {kReturnCode_HTTP2xxSuccess, "kReturnCode_HTTP2xxSuccess", "HTTP2xxSuccess"},
    {kReturnCode_MiniZipException, nullptr, "MiniZip Exception"},
    {kReturnCode_SQLiteException, "kReturnCode_SQLiteException", "SQLiteException"},
    {kReturnCode_HTTPRangeNotSupported, "kReturnCode_HTTPRangeNotSupported", nullptr},
    {kReturnCode_PasswordRequired, "kReturnCode_PasswordRequired", nullptr},
    {kReturnCode_UserCancel, "kReturnCode_UserCancel", nullptr},
    {kReturnCode_NetworkTimeoutException, "kReturnCode_NetworkTimeoutException", nullptr},
    {kReturnCode_NotInitialized, "kReturnCode_NotInitialized", nullptr},
    {kReturnCode_NoTextSelected, "kReturnCode_NoTextSelected", "NoTextSelected"},
    {kReturnCode_SampleProductNotSupported, "kReturnCode_SampleProductNotSupported",
     "kReturnCode_SampleProductNotSupported"},
    {kWebserviceError_UNEXPECTED, "kWebserviceError_UNEXPECTED", "UNEXPECTED"},
    {kWebserviceError_SERVER_ERROR, "kWebserviceError_SERVER_ERROR", "SERVER ERROR"},
    {kWebserviceError_AdobePackagePagemapUnreadable,
     "kWebserviceError_AdobePackagePagemapUnreadable", "AdobePackagePagemapUnreadable"},
    {kWebserviceError_SchoolNotSet, "kWebserviceError_SchoolNotSet", "SchoolNotSet"},
    {kWebserviceError_AdobeBadDocument, "kWebserviceError_AdobeBadDocument", "AdobeBadDocument"},
};

// The pointer leads into the static table, so it stays valid and the caller does not own it.
const CodeText* findCode(QZReturnCode code) {
    for (const CodeText& entry : kCodeTexts) {
        if (entry.code == code) {
            return &entry;
        }
    }
    return nullptr;
}

// Indexed directly by the SQLite result code, 0 to 26, so a message's position is its meaning.
// Inserting or removing one shifts all that follow, and the bound in GetReturnCodeFromSQLite must
// match the length.
const char* const kSQLiteMessages[] = {
    "Successful result",
    "SQL error or missing database",
    "Internal logic error in SQLite",
    "Access permission denied",
    "Callback routine requested an abort",
    "The database file is locked",
    "A table in the database is locked",
    "A malloc() failed",
    "Attempt to write a readonly database",
    "Operation terminated by sqlite3_interrupt()",
    "Some kind of disk I/O error occurred",
    "The database disk image is malformed",
    "NOT USED. Table or record not found",
    "Insertion failed because database is full",
    "Unable to open the database file",
    "NOT USED. Database lock protocol error",
    "Database is empty",
    "The database schema changed",
    "String or BLOB exceeds size limit",
    "Abort due to constraint violation",
    "Data type mismatch",
    "Library used incorrectly",
    "Uses OS features not supported on host",
    "Authorization denied",
    "Auxiliary database format error",
    "2nd parameter to sqlite3_bind out of range",
    "File opened that is not a database file",
};

struct HttpText {
    int status;
    const char* text;
};

// Each text repeats its number because GetHTTPString returns it unchanged. The rows end at 510,
// which is also the upper bound tested there; a row with a higher status is found only if that
// bound is raised too.
const HttpText kHttpTexts[] = {
    {100, "100 Continue"},
    {101, "101 Switching Protocols"},
    {102, "102 Processing (WebDAV) (RFC 2518)"},
    {200, "200 OK"},
    {201, "201 Created"},
    {202, "202 Accepted"},
    {203, "203 Non-Authoritative Information"},
    {204, "204 No Content"},
    {205, "205 Reset Content"},
    {206, "206 Partial Content"},
    {207, "207 Multi-Status (WebDAV) (RFC 4918)"},
    {300, "300 Multiple Choices"},
    {301, "301 Moved Permanently"},
    {302, "302 Found"},
    {303, "303 See Other"},
    {304, "304 Not Modified"},
    {305, "305 Use Proxy"},
    {306, "306 Switch Proxy (obsolete http status code)"},
    {307, "307 Temporary Redirect"},
    {400, "400 Bad Request"},
    {401, "401 Unauthorized"},
    {402, "402 Payment Required"},
    {403, "403 Forbidden"},
    {404, "404 Not Found"},
    {405, "405 Method Not Allowed"},
    {406, "406 Not Acceptable"},
    {407, "407 Proxy Authentication Required"},
    {408, "408 Request Timeout"},
    {409, "409 Conflict"},
    {410, "410 Gone"},
    {411, "411 Length Required"},
    {412, "412 Precondition Failed"},
    {413, "413 Request Entity Too Large"},
    {414, "414 Request-URI Too Long"},
    {415, "415 Unsupported Media Type"},
    {416, "416 Requested Range Not Satisfiable"},
    {417, "417 Expectation Failed"},
    {418, "418 I'm a teapot"},
    {422, "422 Unprocessable Entity (WebDAV) (RFC 4918)"},
    {423, "423 Locked (WebDAV) (RFC 4918)"},
    {424, "424 Failed Dependency (WebDAV) (RFC 4918)"},
    {425, "425 Unordered Collection (RFC 3648)"},
    {426, "426 Upgrade Required (RFC 2817)"},
    {449, "449 Retry With"},
    {450, "450 Blocked by Windows Parental Controls"},
    {500, "500 Internal Server Error"},
    {501, "501 Not Implemented"},
    {502, "502 Bad Gateway"},
    {503, "503 Service Unavailable"},
    {504, "504 Gateway Timeout"},
    {505, "505 HTTP Version Not Supported"},
    {506, "506 Variant Also Negotiates (RFC 2295)"},
    {507, "507 Insufficient Storage (WebDAV) (RFC 4918)[4]"},
    {509, "509 Bandwidth Limit Exceeded (Apache bw/limited extension)"},
    {510, "510 Not Extended (RFC 2774)"},
};

std::string errnoText(int errnum) {
    char buffer[256];
    // GNU strerror_r: may return a static text instead of filling the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    // The text may lie in the local buffer, so it has to be copied into the returned string before
    // the function ends.
    return text ? text : "";
}

}  // namespace

const std::string CLOUD_ERROR_INCORRECT_PASSWORD = "AD1102";
const std::string CLOUD_ERROR_ACCOUNT_AUTH_TOKEN_EXPIRED = "AD1002";
const std::string CLOUD_ERROR_NO_CREDIT_CARD_ON_FILE = "AD1308";

// Built in this translation unit after the three constants above, so their order is defined.
const CloudErrorCodeEntry g_CloudErrorCodes[] = {
    {CLOUD_ERROR_INCORRECT_PASSWORD, "Incorrect password. Please try again."},
    {CLOUD_ERROR_ACCOUNT_AUTH_TOKEN_EXPIRED, "User authentication failure, please register again."},
    {CLOUD_ERROR_NO_CREDIT_CARD_ON_FILE,
     "We do not have a credit card on file for you. Please update your information to "
     "continue."},
    {std::string(), nullptr},
};

// Never returns null, and the text is a literal that the caller must not free. Init builds the
// info suffix from it, so changing a name in the table also changes the info texts.
const char* QZUtil::returnCodeToString(QZReturnCode code) {
    const CodeText* entry = findCode(code);
    return entry && entry->name ? entry->name : "*** UNKNOWN ERROR ***";
}

namespace {

// The read-only segments of the program and the libraries loaded with it, where literals live.
// A const array anywhere else (on the stack, in a heap object) may go before a result made
// with it, so only a text in one of these is kept by pointer.
class ReadOnlyImage {
  public:
    // Passes itself as the data pointer, because the callback is static and has no object of its
    // own.
    ReadOnlyImage() { dl_iterate_phdr(&ReadOnlyImage::add, this); }

    // Compares addresses as integers, since relational comparison of pointers into unrelated
    // objects has no specified result in C++.
    bool holds(const char* text) const {
        const auto at = reinterpret_cast<std::uintptr_t>(text);
        for (const Range& range : m_ranges)
            if (at >= range.begin && at < range.end)
                return true;
        return false;
    }

  private:
    // A half-open stretch of memory: begin belongs to it, end does not.
    struct Range {
        std::uintptr_t begin;
        std::uintptr_t end;
    };

    // Called once for each loaded object. A return value other than 0 would end the walk early and
    // leave the remaining libraries out.
    static int add(dl_phdr_info* info, size_t, void* data) {
        auto* image = static_cast<ReadOnlyImage*>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = info->dlpi_phdr[i];
            // Only loadable segments are mapped into memory, and a writable one may hold text that
            // changes later, so both conditions must hold before a range counts.
            if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0)
                continue;
            // Segment addresses are relative to where the object was loaded. With a load address
            // of 0x70000000, a segment address of 0x1000 and a size of 0x500, the range is
            // 0x70001000 up to, but not including, 0x70001500.
            const std::uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
            image->m_ranges.push_back(Range{begin, begin + segment.p_memsz});
        }
        return 0;
    }

    std::vector<Range> m_ranges;
};

ReturnCodeFile KeptFile(const char* text) {
    if (text == nullptr)
        return ReturnCodeFile();
    // The ranges are collected once, at the first file text that is not null. A literal from a
    // library loaded after that lies outside them and takes the std::string path, like a text on
    // the stack or the heap.
    static const ReadOnlyImage image;
    return image.holds(text) ? ReturnCodeFile(text) : ReturnCodeFile(std::string(text));
}

}  // namespace

// Delegates with a null file, for which KeptFile gives an empty value, and sets the file
// afterwards. Init does not read m_file, so the late assignment changes neither the error code nor
// the info.
ReturnCode::ReturnCode(QZReturnCode code, const std::string& file, long long line)
    : ReturnCode(code, FileLiteral{nullptr}, line) {
    m_file = file;
}

// The common case, a success above all: nothing but the code is given.
ReturnCode::ReturnCode(QZReturnCode code, FileLiteral file, long long line)
    : m_file(KeptFile(file.text)),
      m_line(line),
      m_baseCode(code),
      m_extendedCode(0),
      m_category(kReturnCodeCategory_Plain),
      m_failed(code != kReturnCode_OK) {
    // In this short form the failed flag follows from the code alone: anything but kReturnCode_OK
    // counts as failed.
    Init();
}

// Works like the short form with a std::string file: the delegate does everything else, Init
// included, before the file is set.
ReturnCode::ReturnCode(QZReturnCode code, unsigned long long extendedCode, unsigned char category,
                       bool failed, const std::string& message, const std::string& info,
                       const std::string& file, long long line)
    : ReturnCode(code, extendedCode, category, failed, message, info, FileLiteral{nullptr}, line) {
    m_file = file;
}

// Here the caller decides whether the result is a failure, because the base code cannot tell.
// SQLite's 100, for example, arrives with kReturnCode_SQLiteException as its base code and failed
// set to false.
ReturnCode::ReturnCode(QZReturnCode code, unsigned long long extendedCode, unsigned char category,
                       bool failed, const std::string& message, const std::string& info,
                       FileLiteral file, long long line)
    : m_file(KeptFile(file.text)),
      m_line(line),
      m_message(message),
      m_info(info),
      m_baseCode(code),
      m_extendedCode(extendedCode),
      m_category(category),
      m_failed(failed) {
    Init();
}

ReturnCode::ReturnCode(const ReturnCode& other)
    : std::exception(other),
      m_file(other.m_file),
      m_line(other.m_line),
      m_message(other.m_message),
      m_info(other.m_info),
      m_baseCode(other.m_baseCode),
      m_extendedCode(other.m_extendedCode),
      m_errorCode(other.m_errorCode),
      m_category(other.m_category),
      m_failed(other.m_failed),
      m_errorDesc(other.m_errorDesc) {
    // The error code has been copied already, so Init returns at once. Without that check the name
    // and number would be appended to the copied info a second time.
    Init();
}

ReturnCode& ReturnCode::operator=(const ReturnCode& other) {
    // No Init is needed here: the error code and the completed info are taken over together.
    // Copying only one of them would break the rule that a filled error code means a finished
    // info.
    if (this != &other) {
        m_file = other.m_file;
        m_line = other.m_line;
        m_message = other.m_message;
        m_info = other.m_info;
        m_baseCode = other.m_baseCode;
        m_extendedCode = other.m_extendedCode;
        m_errorCode = other.m_errorCode;
        m_category = other.m_category;
        m_failed = other.m_failed;
        m_errorDesc = other.m_errorDesc;
        m_what = other.m_what;
    }
    return *this;
}

ReturnCode::~ReturnCode() = default;

namespace {

// The error code and the text Init appends to the info of a base code.
struct CodeForms {
    std::string errorCode;
    std::string infoSuffix;
};

CodeForms formsOf(QZReturnCode code) {
    CodeForms forms;
    char text[32];
    // Pads to at least four digits: a code numbered 7 gives "CC0007", and one numbered 12345 gives
    // "CC12345".
    std::snprintf(text, sizeof text, "CC%04d", static_cast<int>(code));
    forms.errorCode = text;
    forms.infoSuffix = QZUtil::returnCodeToString(code);
    // Completes the suffix to the form "name (number)", for example "kReturnCode_NotFoundException
    // (7)" if that code's number were 7.
    std::snprintf(text, sizeof text, " (%u)", static_cast<unsigned>(code));
    forms.infoSuffix += text;
    return forms;
}

}  // namespace

void ReturnCode::Init() {
    // A filled error code marks the object as initialised. This keeps the method harmless when the
    // copy constructor calls it on a finished object.
    if (!m_errorCode.empty()) {
        return;
    }
    // Most codes made are successes, a few per stored row: theirs are formatted once, and a
    // success without information of its own refers to that text instead of copying it. Never
    // destroyed, so that results made or read while the program exits still find it.
    static const CodeForms* const ok = new CodeForms(formsOf(kReturnCode_OK));
    if (m_baseCode == kReturnCode_OK) {
        m_errorCode = ok->errorCode;
        if (m_info.empty()) {
            m_info = ReturnCodeText::lasting(ok->infoSuffix);
        } else {
            // The caller's own information stays in front; the name and number follow directly,
            // with no separator added.
            m_info += ok->infoSuffix;
        }
        return;
    }
    CodeForms forms = formsOf(m_baseCode);
    m_errorCode = std::move(forms.errorCode);
    m_info += forms.infoSuffix;
}

const char* ReturnCode::what() const noexcept {
    // The text is kept in a member because the returned pointer must outlive this call. It stays
    // valid until what is called again, the object is assigned to, or the object is destroyed.
    m_what = GetDescriptiveError();
    return m_what.c_str();
}

const char* ReturnCode::GetBaseString() const {
    const CodeText* entry = findCode(m_baseCode);
    return entry && entry->base ? entry->base : "Unknown error code";
}

std::string ReturnCode::GetDescriptiveError() const {
    std::string text;
    // Without a file or a positive line the position is left out and the text starts with "; ".
    // ReturnCodeAutoCallback relies on this by passing -1 as its line.
    if (m_line > 0 && !m_file.empty()) {
        text += QZUtil::format("%s:%d ", m_file.c_str(), static_cast<int>(m_line));
    }
    text += "; ";
    text += QZUtil::format("(%d) %s ", static_cast<int>(m_baseCode), GetBaseString());
    text += "; ";
    text += m_errorCode;
    text += "; ";
    text += m_message;
    return text;
}

void ReturnCode::Log(const char* subsystem, QZUtil::LogLevel level) const {
    if (!QZUtil::Logger::wants(level)) {
        return;  // the description is not built for a line nobody takes
    }
    // The info is logged separately because the descriptive text does not contain it.
    QZUtil::Logger::log(subsystem, level, m_file.c_str(), static_cast<int>(m_line), "Log",
                        "ReturnCode - err:[%s] info:[%s]", GetDescriptiveError().c_str(),
                        m_info.c_str());
}

std::string ReturnCode::GetHTTPString(int status) {
    // The range check only spares the search for numbers outside the table. A gap inside the
    // range, such as 208, is searched for in vain and gives "208 ***Unknown HTTP status code ***".
    if (status >= 100 && status <= 510) {
        for (const HttpText& entry : kHttpTexts) {
            if (entry.status == status) {
                return entry.text;
            }
        }
    }
    return QZUtil::format("%d ***Unknown HTTP status code ***", status);
}

// Takes the error number as an argument, so the caller must read errno before another call can
// change it. Failure depends on that number alone: 0 gives a result that is not failed, whatever
// base code is passed.
ReturnCode ReturnCode::GetReturnCodeFromErrno(int errnum, QZReturnCode code,
                                              const std::string& file, long long line) {
    // The sign is carried into the 64-bit extended code, so a negative number such as -1 is stored
    // with all bits set.
    return ReturnCode(code, static_cast<unsigned long long>(static_cast<long long>(errnum)),
                      kReturnCodeCategory_System, errnum != 0, errnoText(errnum), std::string(),
                      file, line);
}

ReturnCode ReturnCode::GetReturnCodeFromLibcurl(int curlCode, const std::string& info,
                                                const std::string& file, long long line) {
    QZReturnCode base;
    switch (curlCode) {
        case CURLE_OK:
            base = kReturnCode_OK;
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            base = kReturnCode_ConnectionException;
            break;
        // A transfer stopped by the program's own callback is reported as a cancelled download,
        // not as an error of the network.
        case CURLE_ABORTED_BY_CALLBACK:
            base = kReturnCode_DownloadCanceled;
            break;
        // Other failures share one base code and are told apart by the extended code and message:
        // a timeout, curl code 28, becomes kReturnCode_GenericErrorException with 28 as its
        // extended code.
        default:
            base = kReturnCode_GenericErrorException;
            break;
    }
    return ReturnCode(base, static_cast<unsigned long long>(static_cast<long long>(curlCode)),
                      kReturnCodeCategory_System, curlCode != 0,
                      curl_easy_strerror(static_cast<CURLcode>(curlCode)), info, file, line);
}

ReturnCode ReturnCode::GetReturnCodeFromSQLite(int sqliteCode, const std::string& info,
                                               const std::string& file, long long line) {
    const char* message = "";
    // Guards the array index. SQLite's extended codes lie above it: 266, a read error, gets an
    // empty message, but the number survives as the extended code and the result is failed.
    if (sqliteCode >= 0 && sqliteCode <= 26) {
        message = kSQLiteMessages[sqliteCode];
    } else if (sqliteCode == 100) {
        message = "sqlite3_step() has another row ready";
    } else if (sqliteCode == 101) {
        message = "sqlite3_step() has finished executing";
    }
    // 100 and 101 are how sqlite3_step reports a row and the end of the rows, so neither is a
    // failure. Only 0 gets kReturnCode_OK below, so code that steps through rows must look at the
    // failed flag or the extended code, not at the base code.
    bool failed = !(sqliteCode == 0 || sqliteCode == 100 || sqliteCode == 101);
    return ReturnCode(sqliteCode == 0 ? kReturnCode_OK : kReturnCode_SQLiteException,
                      static_cast<unsigned long long>(static_cast<long long>(sqliteCode)),
                      kReturnCodeCategory_System, failed, message, info, file, line);
}

// The result is marked as failed whatever the arguments say, even for an extended code of 0, so
// this is only for answers already known to be errors.
ReturnCode ReturnCode::GetReturnCodeFromServer(QZReturnCode code, int extended, std::string message,
                                               const std::string& file, long long line) {
    return ReturnCode(code, static_cast<unsigned long long>(static_cast<long long>(extended)),
                      kReturnCodeCategory_System, true, message, std::string(), file, line);
}

ReturnCode ReturnCode::GetReturnCodeFromMiniZipStatusCode(int status, const std::string& file,
                                                          long long line) {
    const char* message = nullptr;
    switch (status) {
        case -1: {
            // A failed call that left errno at 0 is still a failure.
            int err = errno;
            ReturnCode result =
                GetReturnCodeFromErrno(err, kReturnCode_MiniZipException, file, line);
            if (err == 0) {
                // With errno at 0 the call above has produced a result that is not failed and has
                // extended code 0. Both are corrected, and the extended code becomes the original
                // -1, stored as an unsigned value.
                result.m_extendedCode = static_cast<unsigned long long>(-1LL);
                result.m_failed = true;
            }
            return result;
        }
        case 0:
            message = "ok";
            break;
        case -100:
            message = "End of File";
            break;
        case -102:
            message = "Parameter error";
            break;
        case -103:
            message = "Bad Zip File";
            break;
        case -104:
            message = "Internal Error";
            break;
        case -105:
            message = "CRC error";
            break;
        default:
            break;
    }
    // An unlisted status keeps its number in the message: -101 gives "-101 ***Unknown MiniZip
    // status code ***".
    std::string text = message ? std::string(message)
                               : QZUtil::format("%d ***Unknown MiniZip status code ***", status);
    // The base code is kReturnCode_MiniZipException even for status 0; there, success shows in the
    // failed flag, the extended code and the message "ok".
    return ReturnCode(kReturnCode_MiniZipException,
                      static_cast<unsigned long long>(static_cast<long long>(status)),
                      kReturnCodeCategory_System, status != 0, text, std::string(), file, line);
}

ReturnCode ReturnCode::GetReturnCodeFromHTTPStatusCode(unsigned long status,
                                                       const std::string& file, long long line) {
    QZReturnCode base;
    if (status >= 100 && status <= 199) {
        base = kReturnCode_HTTP1xxSuccess;
    } else if (status >= 200 && status <= 299) {
        base = kReturnCode_HTTP2xxSuccess;
    } else if (status >= 300 && status <= 399) {
        base = kReturnCode_HTTP3xxClientErrorException;
    } else if (status >= 400 && status <= 499) {
        base = kReturnCode_HTTP4xxClientErrorException;
    } else if (status >= 500 && status <= 599) {
        base = kReturnCode_HTTP5xxServerErrorException;
    } else if (status >= 600 && status <= 699) {
        base = kReturnCode_HTTP6xxServerErrorException;
    } else {
        // Takes everything outside 100 to 699, including 0, and such a result is failed.
        base = kWebserviceError_UNEXPECTED;
    }
    // Redirects count as failures: 304 is failed, while 204 is not. A successful status still
    // carries kReturnCode_HTTP2xxSuccess or kReturnCode_HTTP1xxSuccess as its base code rather
    // than kReturnCode_OK.
    bool failed = !(status >= 100 && status <= 299);
    return ReturnCode(base, status, kReturnCodeCategory_HTTP, failed,
                      GetHTTPString(static_cast<int>(status)), std::string(), file, line);
}

ReturnCode ReturnCode::GetReturnCodeFromSimulatedCloudError(const std::string& errorCode,
                                                            const std::string& file,
                                                            long long line) {
    ReturnCode result(kReturnCode_GenericErrorException, file, line);
    // The row with the empty code ends the table and has a null message, so it must stay last; the
    // loop stops before reading that message.
    for (const CloudErrorCodeEntry* row = g_CloudErrorCodes; !row->code.empty(); ++row) {
        if (row->code == errorCode) {
            // Replaces the "CC" code that Init derived. The info was completed earlier and still
            // names the generic error, as does the base code. If no row matches, the plain generic
            // error is returned with its "CC" code.
            result.m_errorCode = row->code;
            result.m_errorDesc = row->message;
            result.m_message = row->message;
            break;
        }
    }
    return result;
}

namespace QZClient {

// Starts out as a success, so an object that is never given another outcome reports
// kReturnCode_OK.
ReturnCodeAutoCallback::ReturnCodeAutoCallback(const std::string& file,
                                               const CallbackBase& callback)
    : ReturnCode(kReturnCode_OK, file, -1), m_callback(callback) {}

// Reports on destruction, so the callback runs on every way out of the scope, early returns
// included, and receives whatever outcome the object holds by then. The members are still alive at
// this point; the reference passed to the callback is valid only during the call.
ReturnCodeAutoCallback::~ReturnCodeAutoCallback() {
    m_callback.DownloadingComplete(*this);
}

}  // namespace QZClient
