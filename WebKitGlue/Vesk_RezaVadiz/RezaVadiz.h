// The core-cloud API: the calls through which the host reaches the cloud client. Each wraps one
// call, or a short fixed sequence, and gives a plain result; none throws.
//
// Key/value calls: each key holds an ordered list of texts in the local store's key/value table,
// plain or encrypted with the store's default cipher (`secure`). A key written in one form must
// be read in the same form. Secure calls are refused (1027, nothing written or read) while the
// default cipher is the store's built-in encoding, which protects nothing.
#pragma once

#include <cstdint>
#include <list>
#include <sstream>
#include <string>

#include "Account.h"
#include "CallbackBase.h"
#include "QZInitParams.h"
#include "ReturnCode.h"
#include "SyncService.h"

namespace QZClient {
class Proxy;
}

ReturnCode VeskCC_SetValueForKey(const std::string& key, const std::string& value, bool secure);
ReturnCode VeskCC_AddValueForKey(const std::string& key, const std::string& value, bool secure);
// `value` is written only when the read returns kReturnCode_OK.
ReturnCode VeskCC_GetValueForKey(const std::string& key, std::string& value, bool secure);
// The first value, or empty when the read fails.
std::string VeskCC_GetValueForKey(const std::string& key, bool secure);
std::string VeskCC_GetStringValueForKey(const std::string& key, const std::string& defaultValue);
ReturnCode VeskCC_GetValuesForKey(const std::string& key, std::list<std::string>& values,
                                  bool secure);
ReturnCode VeskCC_DeleteValuesForKey(const std::string& key, bool secure);
ReturnCode VeskCC_DeleteKeyValuePair(const std::string& key, const std::string& value);

ReturnCode VeskCC_SetValueForKey(const std::string& key, long value);
ReturnCode VeskCC_AddValueForKey(const std::string& key, long value);
// On a read of kReturnCode_OK whose text starts with a number, `value` takes it.
ReturnCode VeskCC_GetValueForKey(const std::string& key, long& value);

namespace VeskCC_Internal {
// The leading decimal number of a text (blanks and a sign allowed); false when there is none.
bool ParseLeadingNumber(const std::string& text, long long& out);
// The record's "email" and "adobeEmail" in lower case (created empty when absent); nothing is
// stored.
void FixQzAccountValues(QZClient::AccountInfo& info);
// The API's failure report: when rc failed, an analytics error of category "GLUE" with the
// action, the format "<method> returned %s" and rc's descriptive error. Returns rc.
ReturnCode Report(const ReturnCode& rc, const char* action, const char* method,
                  const char* function);
}  // namespace VeskCC_Internal

template <typename T>
void VeskCC_SetNumericValueForKey(const std::string& key, T value) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << +value;
    VeskCC_SetValueForKey(key, text.str(), false);
}

template <typename T>
T VeskCC_GetNumericValueForKey(const std::string& key, T defaultValue) {
    std::string text;
    long long number = 0;
    if (VeskCC_GetValueForKey(key, text, false) != kReturnCode_OK ||
        !VeskCC_Internal::ParseLeadingNumber(text, number)) {
        return defaultValue;
    }
    return static_cast<T>(number);
}

// Starting and stopping the client. Empty fields of params take the defaults below (the device
// name and source identifier from the configuration; model type 2 when outside 1 to 4); the
// memory model and log level always come from g_MemoryModel and g_LogLevel. The platform cipher
// is installed for secure values before the client starts.
ReturnCode VeskCC_Initialize(QZClient::QZInitParams& params);
ReturnCode VeskCC_Shutdown(bool dropTables);
extern std::string g_strappType;       // "SC": the partner code when none is given
extern std::string g_strApiVersion;    // "2.0.0.0"
extern std::string g_strDatabasePath;  // the data folder when none is given
extern std::string g_strTempPath;      // the log folder when none is given
extern int32_t g_LogLevel;             // 5 (debug)
extern int32_t g_MemoryModel;          // 1

// The client, synchronisation, time and transport.
void VeskCC_CommitCache();
QZClient::SyncStatusInfo VeskU_GetSyncStatus();
// Seconds since 1970, corrected by network time.
long long VeskCC_GetCurrentTime();
void VeskCC_AddPendingCategoryToSync(QZClient::DatastoreName category);
bool VeskCC_HasPendingCategoriesToSynchronize();
// Queues one synchronisation of the pending categories (and clears them); with none pending the
// callback hears success at once.
ReturnCode VeskCC_SynchronizePendingCategories(const QZClient::CallbackBase& callback);
// Synchronises every category and waits for the outcome.
ReturnCode VeskCC_Synchronize(const QZClient::CallbackBase& callback);
// Not owned; null before the client has started.
QZClient::Proxy* VeskCC_GetDefaultProxy();
// The local user record, its "email" and "adobeEmail" lower-cased (also when the read failed).
ReturnCode VeskCC_GetLocalUserInfo(QZClient::AccountInfo& info);

// Analytics.
// Gives client analytics the local user's identifier and addresses, the version and the
// partner code; nothing when the local user cannot be read.
void VeskCC_InitializeClientAnalytics();
// Sends the stored analytics records on this thread; 1011 at once while another dispatch runs.
ReturnCode VeskCC_DoAnalyticsDispatchIfNotAlreadyRunning();
// Keeps a record until VeskCC_LogDelayedAnalytics: for what happens before the client exists.
void VeskCC_DelayedAnalyticsWithFormat(const std::string& category, const std::string& action,
                                       const char* fileName, int lineNumber, const char* function,
                                       const char* format, ...)
    __attribute__((format(printf, 6, 7)));
// Records every kept record in order, forgets them and dispatches; nothing with none kept.
void VeskCC_LogDelayedAnalytics();
