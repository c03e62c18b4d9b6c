// Service errors read from the cloud schema's error record.
#include <cstdio>

#include "Logger.h"
#include "ReturnCode.h"
#include "common/Common.pb.h"

// Copies code, text and description out of the record into a result with the given base code. The
// error pointer is dereferenced at once, so it must not be null.
ReturnCode ReturnCode::GetReturnCodeFromCloudError(const commons::Error* error,
                                                   const std::string& info, QZReturnCode code,
                                                   const std::string& file, long long line) {
    ReturnCode result(code, 0, kReturnCodeCategory_Plain, true, "-", info, file, line);
    result.m_errorCode = error->errorcode();
    result.m_message = error->errortext();
    result.m_errorDesc = error->errordesc();

    // BS0003 wraps another code inside its text: prefer the last "AB" number, then "AD".
    if (result.m_errorCode == "BS0003") {
        // The last "AB" counts if a number follows it; otherwise "AD" is tried the same way. A
        // text ending in "AD0042" and without "AB" gives the number 42, written back as "AD0042".
        // If neither matches, BS0003 stays.
        for (const char* prefix : {"AB", "AD"}) {
            std::string::size_type at = result.m_message.rfind(prefix);
            if (at == std::string::npos) {
                continue;
            }
            int number = 0;
            if (std::sscanf(result.m_message.c_str() + at + 2, "%04d", &number) == 1) {
                result.m_errorCode = QZUtil::format("%s%04d", prefix, number);
                break;
            }
        }
    }

    result.m_baseCode = code;
    // This code is an expected one: it returns before the UNKNOWN prefix and the error log below.
    if (result.m_errorCode == "AD1142") {
        result.m_baseCode = kReturnCode_IllegalArgumentException;
        return result;
    }
    result.m_info = "UNKNOWN Cloud error \"" + result.m_errorCode + "\" ." + result.m_info;
    result.Log("GetReturnCodeFromCloudError", QZUtil::kLogLevel_Error);
    return result;
}
