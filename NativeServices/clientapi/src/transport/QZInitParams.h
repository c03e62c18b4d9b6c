// The start-up record of the cloud client and the choice of cloud service.
#pragma once

#include <string>

#include "LogLevel.h"

namespace QZClient {

class Proxy;

// Which cloud service every request goes to.
enum ServiceEnvironment : int {
    SERVER_DEFAULT = 0,  // the same service as SERVER_SANDBOX2
    SERVER_PRODUCTION = 1,
    SERVER_QA = 2,
    SERVER_QA2 = 3,
    SERVER_DEV = 4,
    SERVER_SANDBOX1 = 5,
    SERVER_SANDBOX2 = 6,
    SERVER_TEST = 7,
};

// Model names by QZInitParams::modelType; 0 is never chosen.
extern const char* const DeviceModelTypeStrings[5];

struct QZInitParams {
    std::string dataFolder;
    std::string logFolder;  // empty: the data folder
    std::string deviceName;
    std::string deviceFingerprint;  // empty: generated at each start
    int modelType = 0;              // 1 to 4
    std::string partnerCode;
    std::string clientVersion;
    std::string apiVersion;
    std::string sourceId;
    Proxy* netProxy = nullptr;   // not owned; lives while the stack runs
    std::string databaseFolder;  // ends in a separator
    std::string databaseFile;    // empty: "QZDatabase.db3"
    int memoryModel = 1;         // 1: large row cache
    int serviceEnvironment = SERVER_SANDBOX2;
    QZUtil::LogLevel logLevel = QZUtil::kLogLevel_Warn;
};

}  // namespace QZClient
