#include "ClientTestSupport.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "CryptoFactory.h"
#include "Librarian.h"
#include "LocalUserRecord.h"
#include "Logger.h"
#include "SealingTestCipher.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "TimeService.h"

namespace transporttest {

namespace {

// Installed as the platform's cipher is at start-up; the store keeps it for the process.
QZUtil::Crypto* fixtureCipher() {
    static SealingTestCipher instance;
    return &instance;
}

}  // namespace

ClientFixture::ClientFixture() : folder(qztest::MakeTempDir("client")) {}

void ClientFixture::SetUp() {
    // The service over TLS, as the client's tokens go nowhere else.
    TestCertificates certificates = MakeTestCertificates(folder);
    server.StartTls(certificates.serverCert, certificates.serverKey);
    settings.values.caFile = certificates.caFile;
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
    if (withCipher) {
        client().m_dataStorage.SetDefaultCrypto(cipher ? cipher : fixtureCipher());
    } else {
        QZClient::CryptoFactory* factory = QZClient::CryptoFactory::GetInstance();
        factory->setDefaultCrypto(factory->getCrypto(QZUtil::SimpleCrypto().GetVersion()));
    }
}

void ClientFixture::TearDown() {
    if (started) {
        Stop();
    }
}

void ClientFixture::Start() {
    // The start-up makes the clock (its worker exchanges at once) or pulses the one there is.
    QZClient::TimeService* existing = QZClient::TimeService::m_instance.load();
    unsigned int wakes = existing ? existing->GetWakeCount() : 0;
    ReturnCode rc = client().Initialize(params);
    ASSERT_EQ(rc, kReturnCode_OK) << rc.GetDescriptiveError();
    started = true;
    // The clock's worker stores what its exchange measured and commits the row cache with it.
    // Left to run on, under load it could write rows a test had left pending on purpose.
    QZClient::TimeService* clock = QZClient::TimeService::GetInstance();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (clock->GetWakeCount() == wakes && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_NE(clock->GetWakeCount(), wakes) << "the clock's exchange did not end";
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
    if (QZClient::LocalUserRecord::IsSecret(key) && QZClient::LocalUserRecord::SecretsProtected()) {
        client().m_dataStorage.SetSecure(key, value);
        return;
    }
    SetRawKey(key, value);
}

void ClientFixture::SetRawKey(const std::string& key, const std::string& value) {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, true);
    store.getLib().setKVP(key, value);
}

std::string ClientFixture::Key(const std::string& key) {
    if (QZClient::LocalUserRecord::IsSecret(key) && QZClient::LocalUserRecord::SecretsProtected()) {
        std::string value;
        QZClient::LocalUserRecord::ReadSecret(key, value);
        return value;
    }
    return RawKey(key);
}

std::string ClientFixture::RawKey(const std::string& key) {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction store(true, false);
    std::string value;
    store.getLib().getKVP(key, value);
    return value;
}

}  // namespace transporttest
