/*
 * Maps the kit's error strings to result codes by prefix and keeps the codes in order of arrival.
 * AddError with a string logs it through MapErrorStringToId, then stores the code and a bounded
 * copy of the text; the ReturnCode overload stores the code alone. HasError and GetFirstError
 * search these codes until Reset empties both lists.
 */
#include "VeskU_RmsdkErrorList.h"

#include <cstring>
#include <string>

#include "ClientAnalytics.h"
#include "Logger.h"

namespace {

const char kGlue[] = "GLUE";
// A book's error strings come from its own content: kept within bounds.
constexpr size_t kMaxTexts = 64;
constexpr size_t kMaxTextBytes = 1024;

struct PrefixCode {
    const char* prefix;
    QZReturnCode code;
};

// Searched in this order; the first prefix of the error string decides.
const PrefixCode kPrefixes[] = {
    {"W_PKG_PAGEMAP_UNREADABLE", kWebserviceError_AdobePackagePagemapUnreadable},
    {"F_PDF_T3_DOC_EXCEPTION", kWebserviceError_AdobeBadDocument},
    {"E_STREAM_ERROR", kReturnCode_NetworkException},
};

}  // namespace

ReturnCode VeskU_RmsdkErrorList::MapErrorStringToId(const char* text) {
    ReturnCode result(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    if (!text)
        return result;
    std::string message = std::string("RmsdkError is not mapped: ") + text;
    for (const PrefixCode& entry : kPrefixes) {
        // Compares only the prefix's length, so any detail may follow: "E_STREAM_ERRORX" matches
        // too.
        if (std::strncmp(text, entry.prefix, std::strlen(entry.prefix)) == 0) {
            result = ReturnCode(entry.code, __FILE__, __LINE__);
            message = std::string("RmsdkError: ") + text;
            break;
        }
    }
    // Decided by the text, not by the mapped code: an unmapped "E_" string is sent too, a mapped
    // "F_" one only logged.
    if (std::strncmp(text, "E_", 2) == 0) {
        QZClient_Analytics::LogErrorAndSendAnalytics(
            kGlue, QZUtil::kLogLevel_Error, kGlue, "VeskU_RmsdkErrorList::MapErrorStringToId",
            __FILE__, __LINE__, __func__, "%s", message.c_str());
    } else {
        QZUtil::Logger::log(kGlue, QZUtil::kLogLevel_Error, __FILE__, __LINE__, __func__, "%s",
                            message.c_str());
    }
    return result;
}

void VeskU_RmsdkErrorList::AddError(const char* text) {
    m_errors.push_back(MapErrorStringToId(text));
    // Null text adds a code but no text, so the two lists cannot be paired by index.
    if (text && m_texts.size() < kMaxTexts)
        m_texts.push_back(std::string(text).substr(0, kMaxTextBytes));
}

void VeskU_RmsdkErrorList::AddError(const ReturnCode& code) {
    m_errors.push_back(code);
}

bool VeskU_RmsdkErrorList::HasError(const ReturnCode& code) const {
    for (const ReturnCode& entry : m_errors) {
        if (entry.GetBaseCode() == code.GetBaseCode())
            return true;
    }
    return false;
}

ReturnCode VeskU_RmsdkErrorList::GetFirstError() const {
    if (m_errors.empty())
        return ReturnCode(kReturnCode_OK, __FILE__, __LINE__);
    for (const ReturnCode& entry : m_errors) {
        // A later specific code beats an earlier generic one: generic, network, pagemap gives
        // network.
        if (entry != kReturnCode_GenericErrorException)
            return entry;
    }
    return ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
}

void VeskU_RmsdkErrorList::Reset() {
    m_errors.clear();
    m_texts.clear();
}
