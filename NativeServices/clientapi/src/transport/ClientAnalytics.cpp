/*
 * Turns reported events and logs into JSON records in the local store, and uploads them later as
 * one text batch. The recording calls go through storeRecord, which opens the store under the
 * analytics lock; Dispatch reads the rows under the same lock, posts them without it, and takes it
 * again to remove what was accepted. Identity and version are not part of a stored record: they
 * are added when a batch is built, so Initialize has to run before the first Dispatch for them to
 * be filled in. A second lock keeps uploads apart, and where both are needed it is taken first.
 */
#include "ClientAnalytics.h"

#include <cstdarg>
#include <sstream>

#include "AnalyticRecord.h"
#include "JSONEncode.h"
#include "Librarian.h"
#include "Logger.h"
#include "ProxyFactory.h"
#include "ServiceSettings.h"

namespace QZClient_Analytics {

const char* const ClientAnalytics::kAnalyticsPath = "/DeviceAnalyticsService/errors";

std::string ClientAnalytics::m_deviceID;
std::string ClientAnalytics::m_email;
std::string ClientAnalytics::m_version;
std::string ClientAnalytics::m_partnerCode;
QZUtil::CriticalSection ClientAnalytics::m_CACriticalSection;
QZUtil::CriticalSection ClientAnalytics::m_dispatchCriticalSection;

namespace {

typedef QZInternal::Librarian::LibrarianAutoLockAndTransaction StoreAccess;

void storeRecord(const std::string& category, const std::string& action, const std::string& label,
                 const std::string& data, AnalyticRecord::record_type type) {
    // The lock comes before the store access, the order HasEvents and Dispatch use too.
    // Destruction runs in reverse, so the store access ends before another thread can enter.
    QZUtil::AutoScopedCriticalSection hold(ClientAnalytics::m_CACriticalSection);
    StoreAccess store(false, false);
    AnalyticRecord record;
    record.init(category, action, label, data, type);
    store.getLib().LogAnalytics(record.GetJSONObject());
}

// The host part of an absolute URL ("https://host:port/path" gives "host").
std::string hostOf(const std::string& url) {
    // The scheme has to be skipped first, or the colon after "https" would end the host. Without
    // "://" the search starts at 0, so "host:80/a" also gives "host".
    std::string::size_type start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    std::string::size_type end = url.find_first_of(":/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

void ClientAnalytics::Initialize(const std::string& deviceID, const std::string&,
                                 const std::string& email, const std::string&,
                                 const std::string& version, const std::string& partnerCode) {
    // Holding the lock for all four texts keeps a batch being built from mixing old and new
    // values.
    QZUtil::AutoScopedCriticalSection hold(m_CACriticalSection);
    m_deviceID = deviceID;
    m_email = email;
    m_version = version;
    m_partnerCode = partnerCode;
}

bool ClientAnalytics::HasEvents() {
    QZUtil::AutoScopedCriticalSection hold(m_CACriticalSection);
    StoreAccess store(false, false);
    // Starts at 0, so a query that leaves it unset counts as no events.
    unsigned int count = 0;
    store.getLib().HasAnalytics(count);
    return count > 0;
}

std::string ClientAnalytics::GetJSONCommonFields() {
    return "\"ID\":" + QZUtil::JSONEncode(m_deviceID, true) + ", " +
           "\"email\":" + QZUtil::JSONEncode(m_email, true) + ", " +
           "\"appVersion\":" + QZUtil::JSONEncode(m_version, true) + ", " +
           "\"partnerCode\":" + QZUtil::JSONEncode(m_partnerCode, true) + " ";
}

void ClientAnalytics::Dispatch() {
    // Checked before the upload lock, so that a call with nothing to send does not wait for a
    // running upload.
    if (!HasEvents()) {
        return;
    }
    QZUtil::AutoScopedCriticalSection oneUpload(m_dispatchCriticalSection);

    QZInternal::RowsMap rows;
    std::string batch;
    {
        // Held only while the batch is built. The common fields end without a comma, hence the one
        // before "Analytics"; two rows r1 and r2 become "[r1,r2]".
        QZUtil::AutoScopedCriticalSection hold(m_CACriticalSection);
        batch = "{" + GetJSONCommonFields() + ", \"Analytics\":[";
        StoreAccess store(false, false);
        store.getLib().GetAnalytics(rows);
        bool first = true;
        for (const auto& row : rows) {
            auto value = row.second.find("value");
            if (!first) {
                batch += ",";
            }
            first = false;
            batch += value == row.second.end() ? std::string() : value->second;
        }
        batch += "]}";
    }
    // Another upload may have removed the rows between HasEvents and the upload lock.
    if (rows.empty()) {
        return;
    }
    QZClient::Proxy* proxy = QZClient::ProxyFactory::GetInstance()->getDefaultProxy();
    // Without a proxy the rows stay stored for a later Dispatch.
    if (!proxy) {
        return;
    }
    std::string url = QZClient::ServiceSettings::Get().analyticsBaseUrl + kAnalyticsPath;
    std::stringstream reply;
    long status = 0;
    ReturnCode sent =
        proxy->sendDataWithStatus(url, hostOf(url), batch, "text/plain", reply, status);
    // Only a 2xx reply means the service took the batch; anything else keeps every row.
    if (sent == kReturnCode_OK && status >= 200 && status <= 299) {
        // The removal is given the rows read for this batch, so events recorded during the upload
        // stay for the next one.
        QZUtil::AutoScopedCriticalSection hold(m_CACriticalSection);
        StoreAccess store(false, false);
        store.getLib().RemoveAnalytics(rows);
    }
}

void ClientAnalytics::AddEvent(std::string category, std::string action, std::string label,
                               std::string data) {
    storeRecord(category, action, label, data, AnalyticRecord::RECORD_EVENT);
}

void ClientAnalytics::AddEvent(std::string category, std::string action, std::string label,
                               int data) {
    storeRecord(category, action, label, QZUtil::format("%d", data), AnalyticRecord::RECORD_EVENT);
}

void ClientAnalytics::AddLog(std::string category, std::string label, std::string data) {
    storeRecord(category, "log", label, data, AnalyticRecord::RECORD_LOG);
}

void LogErrorAndSendAnalytics(const char* subsystem, QZUtil::LogLevel level,
                              const std::string& category, const std::string& action,
                              const char* file, int line, const char* function, const char* format,
                              ...) {
    std::string message;
    if (format) {
        va_list args;
        va_start(args, format);
        message = QZUtil::format_arg_list(format, args);
        va_end(args);
    }
    // Gives, for example, file:"a.cpp" line:42; a null file name becomes an empty text.
    std::string label = QZUtil::format("file:\"%s\" line:%d", file ? file : "", line);
    ClientAnalytics::AddEvent(category, action, label, message);
    // The finished message goes in as an argument of "%s", so a percent sign in it is not taken
    // for a conversion.
    QZUtil::Logger::log(
        subsystem, level, file, line, function, "%s",
        ("Category:" + category + ", Action:" + action + ", Message:" + message).c_str());
}

}  // namespace QZClient_Analytics
