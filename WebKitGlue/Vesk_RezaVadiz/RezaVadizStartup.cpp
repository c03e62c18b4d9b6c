// Starting and stopping the cloud client for the glue.
#include "Client.h"
#include "CryptoFactory.h"
#include "DataStorage.h"
#include "Logger.h"
#include "QZInitParams.h"
#include "RezaVadiz.h"
#include "VeskP_CryptoSsl.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"

std::string g_strappType = "SC";
std::string g_strApiVersion = "2.0.0.0";
std::string g_strDatabasePath = "c:\\RezaVadiz\\";
std::string g_strTempPath = "c:\\RezaVadiz\\";
int32_t g_LogLevel = QZUtil::kLogLevel_Debug;
int32_t g_MemoryModel = 1;

namespace {

// Remembered document passwords that an earlier version stored under its cipher are stored
// again under the installation's key.
void upgradeDocumentPasswords(QZClient::DataStorage& storage) {
    std::list<std::string> eans;
    if (storage.GetPlaintext(g_strPasswordEansKey, eans).failed()) {
        return;
    }
    for (const std::string& ean : eans) {
        ReturnCode rc = storage.ResealSecure(g_strPasswordKeyPrefix + ean,
                                             QZClient::DataStorage::OldForm::Cipher);
        if (rc.failed()) {
            QZ_LOG("Client", QZUtil::kLogLevel_Error,
                   "can't store the remembered password of %s in the current form: %s", ean.c_str(),
                   rc.GetDescriptiveError().c_str());
        }
    }
}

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
    rc = QZClient::Client::GetClient().Initialize(params);
    if (rc == kReturnCode_OK) {
        upgradeDocumentPasswords(storage);
    }
    return rc;
}

ReturnCode VeskCC_Shutdown(bool dropTables) {
    return QZClient::Client::GetClient().Shutdown(dropTables);
}
