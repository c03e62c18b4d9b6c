/*
 * Sets up the process-wide state that transport tests depend on and takes it down again through
 * constructor and destructor pairs: the logger, the store and the service settings. Because that
 * state belongs to the process and not to the object, two objects of the same type should not
 * overlap. The recording callback is filled by the transfer and read by the test, with one mutex
 * guarding its lists. The remaining helpers answer questions about the process and its ports, or
 * install the shared proxy.
 */
#include "TransportTestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "CURLProxy.h"
#include "DataStore.h"
#include "Librarian.h"
#include "Logger.h"
#include "ProxyFactory.h"
#include "TestSupport.h"

namespace transporttest {

LogFile::LogFile() : m_path(qztest::MakeTempDir("log") + "/transport.log") {
    QZUtil::Logger::initializeLoggerInstance(m_path.c_str(), QZUtil::kLogLevel_Hex,
                                             QZUtil::kLogType_File);
}

LogFile::~LogFile() {
    QZUtil::Logger::shutdownLoggerInstance();
}

std::string ReadLogWhenWritten(const std::string& path) {
    // A fresh number for each call keeps a marker left in the file by an earlier call from ending
    // a later wait too soon.
    static std::atomic<int> counter{0};
    std::string marker = "transport-log-marker-" + std::to_string(++counter);
    QZ_LOG("Sync", QZUtil::kLogLevel_Succ, "%s", marker.c_str());
    // A deadline, not a count of naps: a loaded machine may hold the writer for seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string contents = qztest::ReadFile(path);
        if (contents.find(marker) != std::string::npos) {
            return contents;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Running out of time marks the test as failed but does not stop it; the caller still gets
    // whatever the file holds by then.
    ADD_FAILURE() << "the log writer did not catch up";
    return qztest::ReadFile(path);
}

std::string LogFile::text() {
    return ReadLogWhenWritten(m_path);
}

StoreSession::StoreSession() : m_path(qztest::MakeTempDir("db") + "/store.db") {
    QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
    EXPECT_EQ(lib->init(m_path), kReturnCode_OK);
    lib->release();
}

StoreSession::~StoreSession() {
    QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
    // The store is emptied and shut down through the instance, and the instance is released,
    // before the two singletons are deleted. The next StoreSession then starts from new ones.
    lib->clear();
    lib->shutdown(false);
    lib->release();
    QZInternal::Librarian::deleteInstance();
    QZInternal::DataStore::deleteInstance();
}

LoopbackSettings::LoopbackSettings() {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    // Starting from default values keeps settings of an earlier test out; only the two time-outs
    // below differ from the defaults.
    values = QZClient::ServiceSettings::Values();
    // The connect phase holds the TLS handshake, which under the sanitizers on a loaded
    // machine can take seconds; a loopback connection is refused at once when nobody listens.
    values.connectTimeoutSeconds = 60;
    values.transferTimeoutSeconds = 30;
    apply();
}

LoopbackSettings::~LoopbackSettings() {
    QZClient::ServiceSettings::Reset();
}

bool RecordingCallback::DownloadingProgress(int total, int done) const {
    std::lock_guard<std::mutex> hold(m_lock);
    // The report is stored before it is counted, so the count includes the current one. With
    // stopAtReport at 3, the first two reports answer false and the third, when the size is 3,
    // answers true, as do all later ones.
    m_progress.emplace_back(total, done);
    int stop = stopAtReport.load();
    int stopDone = stopAtDone.load();
    return (stop > 0 && static_cast<int>(m_progress.size()) >= stop) ||
           (stopDone > 0 && done >= stopDone);
}

bool RecordingCallback::DownloadingComplete(const ReturnCode& result) const {
    std::lock_guard<std::mutex> hold(m_lock);
    m_completions.push_back(result.GetBaseCode());
    return true;
}

void RecordingCallback::Header(HeaderType type, const std::string& value) const {
    std::lock_guard<std::mutex> hold(m_lock);
    m_headers.emplace_back(static_cast<int>(type), value);
}

std::vector<std::pair<int, int>> RecordingCallback::progress() const {
    // Returns a copy made under the lock, so a test can read it while a transfer is still adding
    // reports.
    std::lock_guard<std::mutex> hold(m_lock);
    return m_progress;
}

std::vector<std::pair<int, std::string>> RecordingCallback::headers() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_headers;
}

std::vector<QZReturnCode> RecordingCallback::completions() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_completions;
}

QZClient::Proxy* InstallSharedProxy() {
    // Created on the first call and never deleted, so the pointer held by the factory stays valid
    // until the process ends.
    static QZClient::CURLProxy* shared = new QZClient::CURLProxy();
    QZClient::ProxyFactory::GetInstance()->setDefaultProxy(shared);
    return QZClient::ProxyFactory::GetInstance()->getDefaultProxy();
}

int OpenSocketCount() {
    int count = 0;
    // If the folder cannot be opened the count is 0. The descriptor that opendir() itself uses is
    // listed too, but its link names a folder and is not counted.
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            char target[64] = {};
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            // readlink() adds no terminator, so the string is built from the returned length.
            // Testing n first keeps a failure, -1, from being cast to a huge size. A target cut
            // off by the buffer does no harm, as only its start is compared.
            count += n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0;
        }
        ::closedir(folder);
    }
    return count;
}

int UnusedTcpPort() {
    return qztest::RefusedTcpPort();
}

int UnusedUdpPort() {
    return qztest::UnusedLoopbackPort(SOCK_DGRAM);
}

}  // namespace transporttest
