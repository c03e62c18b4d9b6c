// Client analytics: events and logs kept as rows of the store's analytics table until an
// upload that the service accepted removes them, and the failure report through which the
// rest of the system records what went wrong.
#pragma once

#include <string>

#include "CriticalSection.h"
#include "LogLevel.h"

namespace QZClient_Analytics {

class ClientAnalytics {
  public:
    ClientAnalytics() = delete;

    // The common fields of every batch. Of the six texts the first device identifier, the
    // first e-mail address, the version and the partner code are sent.
    static void Initialize(const std::string& deviceID, const std::string& secondDeviceID,
                           const std::string& email, const std::string& secondEmail,
                           const std::string& version, const std::string& partnerCode);
    static bool HasEvents();
    // Pieces "ID" to "partnerCode" of the batch. The caller holds the analytics lock.
    static std::string GetJSONCommonFields();
    // Uploads every stored record in one batch through the default proxy; the rows sent are
    // removed only when the service answered 2xx. One upload at a time; recording does not wait
    // for an upload to finish.
    static void Dispatch();
    static void AddEvent(std::string category, std::string action, std::string label,
                         std::string data);
    static void AddEvent(std::string category, std::string action, std::string label, int data);
    static void AddLog(std::string category, std::string label, std::string data);

    static const char* const kAnalyticsPath;

    static std::string m_deviceID;
    static std::string m_email;
    static std::string m_version;
    static std::string m_partnerCode;
    // The analytics lock: the common fields and the table's rows while a batch is built or
    // its rows are removed.
    static QZUtil::CriticalSection m_CACriticalSection;
    // Keeps uploads one at a time without holding the analytics lock across the network.
    static QZUtil::CriticalSection m_dispatchCriticalSection;
};

// Records an event (category, action, a label naming the source file and line, the message)
// and writes "Category:<c>, Action:<a>, Message:<m>" to the log under the subsystem and level.
void LogErrorAndSendAnalytics(const char* subsystem, QZUtil::LogLevel level,
                              const std::string& category, const std::string& action,
                              const char* file, int line, const char* function, const char* format,
                              ...) __attribute__((format(printf, 8, 9)));

}  // namespace QZClient_Analytics
