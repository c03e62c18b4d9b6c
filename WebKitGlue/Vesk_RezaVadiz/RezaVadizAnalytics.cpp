// Client analytics of the host: its common fields, one dispatch at a time, and the records kept
// from before the client could store them.
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "AutoRunningExclusiveThreadsList.h"
#include "ClientAnalytics.h"
#include "Logger.h"
#include "RezaVadiz.h"
#include "VeskP_SystemInfo.h"
#include "VeskU_GlueGlobals.h"

namespace {

// "category", "action", "fileName", "lineNumber", "function", "message".
typedef std::map<std::string, std::string> DelayedAnalyticsRecord;

// Guards g_delayedAnalytics. It is held only to append a record or to swap the list out, never
// while records are being sent.
std::mutex g_delayedAnalyticsLock;
std::vector<DelayedAnalyticsRecord> g_delayedAnalytics;

}  // namespace

// Without a readable local user, analytics is left uninitialised and the caller is not told. The
// addresses passed on are already lower-cased by VeskCC_GetLocalUserInfo.
void VeskCC_InitializeClientAnalytics() {
    QZClient::AccountInfo info;
    if (VeskCC_GetLocalUserInfo(info) != kReturnCode_OK) {
        return;
    }
    QZClient_Analytics::ClientAnalytics::Initialize(info.getUniqueId(), std::string(),
                                                    info.getEmail(), info.getAdobeEmail(),
                                                    VeskP_GetVersionString(), g_strPartnerCode);
}

ReturnCode VeskCC_DoAnalyticsDispatchIfNotAlreadyRunning() {
    // This must stay a named local: its lifetime spans the dispatch, while a temporary would be
    // destroyed before Dispatch began. When it does not give 1000, nothing is dispatched and its
    // code is returned.
    VeskU_AutoRunningExclusiveThreadsList dispatching("clientAnalyticsDispatchThreadID");
    if (dispatching.GetResult() == kReturnCode_OK) {
        QZClient_Analytics::ClientAnalytics::Dispatch();
    }
    return dispatching.GetResult();
}

void VeskCC_DelayedAnalyticsWithFormat(const std::string& category, const std::string& action,
                                       const char* fileName, int lineNumber, const char* function,
                                       const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The message is expanded at once, before the lock is taken, so the arguments need not outlive
    // this call: "%d of %d" with 2 and 5 is kept as "2 of 5".
    std::string message = QZUtil::format_arg_list(format, args);
    va_end(args);
    DelayedAnalyticsRecord record;
    record["category"] = category;
    record["action"] = action;
    // A std::string must not be made from a null pointer, so a missing file or function name is
    // kept as empty text.
    record["fileName"] = fileName ? fileName : "";
    record["lineNumber"] = std::to_string(lineNumber);
    record["function"] = function ? function : "";
    record["message"] = message;
    std::lock_guard<std::mutex> hold(g_delayedAnalyticsLock);
    g_delayedAnalytics.push_back(std::move(record));
}

void VeskCC_LogDelayedAnalytics() {
    std::vector<DelayedAnalyticsRecord> records;
    {
        std::lock_guard<std::mutex> hold(g_delayedAnalyticsLock);
        // Swapping empties the shared list in one short step and lets the sending run unlocked. A
        // record added meanwhile goes into the new list and waits for the next call; sending under
        // this non-recursive mutex would deadlock if it came back to add a record.
        records.swap(g_delayedAnalytics);
    }
    if (records.empty()) {
        return;
    }
    for (DelayedAnalyticsRecord& record : records) {
        // The kept message goes in as the argument of "%s", because a percent sign in the already
        // expanded text would otherwise be read as a conversion. The line number returns from text
        // to number: "42" gives 42.
        QZClient_Analytics::LogErrorAndSendAnalytics(
            "GLUE", QZUtil::kLogLevel_Error, record["category"], record["action"],
            record["fileName"].c_str(), std::atoi(record["lineNumber"].c_str()),
            record["function"].c_str(), "%s", record["message"].c_str());
    }
    VeskCC_DoAnalyticsDispatchIfNotAlreadyRunning();
}

namespace VeskCC_Internal {

// Returns the code it was given, failed or not, so a caller can wrap a call and return in one
// statement. The file and line logged are those of this function, so the function argument is what
// leads back to the caller.
ReturnCode Report(const ReturnCode& rc, const char* action, const char* method,
                  const char* function) {
    if (rc.failed()) {
        const std::string format = std::string(method) + " returned %s";
        // The format is one of the API's method names; its one argument is the error text.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        QZClient_Analytics::LogErrorAndSendAnalytics(
            "GLUE", QZUtil::kLogLevel_Error, "GLUE", action, __FILE__, __LINE__, function,
            format.c_str(), rc.GetDescriptiveError().c_str());
#pragma GCC diagnostic pop
    }
    return rc;
}

}  // namespace VeskCC_Internal
