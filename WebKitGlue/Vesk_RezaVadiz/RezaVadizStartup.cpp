// Starting and stopping the cloud client for the glue.
#include "Client.h"
#include "CryptoFactory.h"
#include "DataStorage.h"
#include "QZInitParams.h"
#include "RezaVadiz.h"
#include "VeskP_CryptoSsl.h"
#include "VeskU_GlueGlobals.h"

std::string g_strappType = "SC";
std::string g_strApiVersion = "2.0.0.0";
std::string g_strDatabasePath = "c:\\RezaVadiz\\";
std::string g_strTempPath = "c:\\RezaVadiz\\";
int32_t g_LogLevel = QZUtil::kLogLevel_Debug;
int32_t g_MemoryModel = 1;

namespace {

// One cipher for the process: the store keeps the pointer.
QZUtil::Crypto* platformCipher() {
    static QZUtil::Crypto* s_cipher = VeskP_GetCryptoProvider();
    return s_cipher;
}

}  // namespace

ReturnCode VeskCC_Initialize(QZClient::QZInitParams& params) {
    if (params.dataFolder.empty()) {
        params.dataFolder = g_strDatabasePath;
    }
    if (params.logFolder.empty()) {
        params.logFolder = g_strTempPath;
    }
    if (params.deviceName.empty()) {
        params.deviceName = g_strDeviceName;
    }
    if (params.modelType < 1 || params.modelType > 4) {
        params.modelType = 2;
    }
    if (params.partnerCode.empty()) {
        params.partnerCode = g_strappType;
    }
    if (params.apiVersion.empty()) {
        params.apiVersion = g_strApiVersion;
    }
    if (params.sourceId.empty()) {
        params.sourceId = g_strSourceID;
    }
    params.memoryModel = g_MemoryModel;
    params.logLevel = static_cast<QZUtil::LogLevel>(g_LogLevel);
    // The cipher goes in first: the client's start reads and may rewrite the account's secrets,
    // and its sync thread reads the password, which must not pass the built-in encoding.
    QZClient::DataStorage storage;
    ReturnCode rc = storage.SetDefaultCrypto(platformCipher());
    if (rc != kReturnCode_OK) {
        return rc;
    }
    return QZClient::Client::GetClient().Initialize(params);
}

ReturnCode VeskCC_Shutdown(bool dropTables) {
    return QZClient::Client::GetClient().Shutdown(dropTables);
}
