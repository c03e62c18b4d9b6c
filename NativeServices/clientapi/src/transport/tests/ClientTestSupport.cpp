#include "ClientTestSupport.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "Librarian.h"
#include "Logger.h"
#include "TestSupport.h"

namespace transporttest {

ClientFixture::ClientFixture() : folder(qztest::MakeTempDir("client")) {}

void ClientFixture::SetUp() {
    server.Start();
    timeServer.Start();
    settings.values.serviceBaseUrls[6] = server.baseUrl();
    settings.values.analyticsBaseUrl = server.baseUrl();
    settings.values.ntpServer = "127.0.0.1";
    settings.values.ntpPort = timeServer.port();
    settings.apply();
    params.dataFolder = folder + "/data";
    params.databaseFolder = folder + "/";
    params.deviceName = "Reading Desk";
    params.deviceFingerprint = "fingerprint-1";
    params.modelType = 4;
    params.partnerCode = "partner";
    params.clientVersion = "2.5.0";
    params.sourceId = "source-A";
    params.netProxy = InstallSharedProxy();
    params.logLevel = QZUtil::kLogLevel_Hex;
    params.serviceEnvironment = QZClient::SERVER_SANDBOX2;
    ::mkdir(params.dataFolder.c_str(), 0777);
}

void ClientFixture::TearDown() {
    if (started) {
        Stop();
    }
}

void ClientFixture::Start() {
    ReturnCode rc = client().Initialize(params);
    ASSERT_EQ(rc, kReturnCode_OK) << rc.GetDescriptiveError();
    started = true;
}

void ClientFixture::Stop() {
    client().Shutdown(false);
    started = false;
}

std::string ClientFixture::ClientLog() {
    std::string path = client().logFolder() + QZClient::QZLogName;
    return started ? ReadLogWhenWritten(path) : qztest::ReadFile(path);
}

void ClientFixture::SetKey(const std::string& key, const std::string& value) {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, true);
    store.getLib().setKVP(key, value);
}

std::string ClientFixture::Key(const std::string& key) {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, false);
    std::string value;
    store.getLib().getKVP(key, value);
    return value;
}

}  // namespace transporttest
