// The client's life cycle: creation, start-up, shutdown, network activity, the pending
// categories and the maintenance of the store.
#include "Client.h"

#include "IDGen.h"
#include "Librarian.h"
#include "LocalUserRecord.h"
#include "Logger.h"
#include "ServiceSettings.h"
#include "TimeService.h"

namespace QZInternal {
// Starts and stops the client and holds the state its other parts ask for. Initialize sets up the
// events, the log, the store, the account record and the default proxy in that order, then starts
// the sync service; Shutdown signals the events and stops the services before it closes the store
// and, last, the log. The stop and start events form a pair that says whether network activity is
// allowed. Categories waiting for a sync are bits in one atomic value, so adding and taking them
// needs no lock.
t_HANDLE* g_exitEvent = nullptr;
t_HANDLE* g_networkStopEvent = nullptr;
t_HANDLE* g_networkStartEvent = nullptr;
}  // namespace QZInternal

namespace QZClient {

const char* const QZLogName = "QZClientLog.txt";
const char* const DatabaseName = "QZDatabase.db3";
// Initialize indexes this with modelType and stores the text as the model, so the order of the
// entries is part of the meaning of stored data.
const char* const DeviceModelTypeStrings[5] = {"NONE", "WINZRPM", "MACZRPM", "WINDZPM", "MACZPM"};
QZUtil::CriticalSection g_csClient;

namespace {

// Names an entry in existing stores. Under another key the stored identifier would not be found,
// and the one in the parameters would take its place.
const char* const kSourceIdKey = "sourceId";

typedef QZInternal::Librarian::LibrarianAutoLockAndTransaction StoreGuard;

// An event in the given state, made when it does not exist yet.
void makeReady(t_HANDLE*& event, bool signalled) {
    if (!event) {
        event = CreateEvent(nullptr, true, signalled, nullptr);
    } else if (signalled) {
        SetEvent(event);
    } else {
        ResetEvent(event);
    }
}

// An empty folder stays empty, since adding a separator would turn it into the root directory.
std::string withSeparator(const std::string& folder) {
    if (folder.empty() || folder.back() == '/' || folder.back() == '\\') {
        return folder;
    }
    return folder + "/";
}

}  // namespace

Client::Client() : m_syncResult(kReturnCode_OK, std::string(), -1) {}

// The lock covers the test and the creation, so two first callers cannot make two clients. The
// object is not destroyed by Shutdown and can be initialized again.
Client& Client::GetClient() {
    static Client* s_client = nullptr;
    QZUtil::AutoScopedCriticalSection hold(g_csClient);
    if (!s_client) {
        s_client = new Client();
    }
    return *s_client;
}

// Later steps use what earlier ones set up, and a failing step returns at once without undoing the
// ones before it. The parameters checked first are refused before anything has been changed.
ReturnCode Client::Initialize(const QZInitParams& params) {
    if (!params.netProxy || params.clientVersion.empty() || params.deviceName.empty() ||
        params.sourceId.empty()) {
        return ReturnCode(kReturnCode_IllegalArgumentException, std::string(), -1);
    }
    m_initParams = params;
    makeReady(m_syncCompleteEvent, false);
    // Shutdown leaves this signalled, so without the reset a restarted client would look as if it
    // were already exiting.
    makeReady(QZInternal::g_exitEvent, false);
    makeReady(QZInternal::g_networkStopEvent, false);
    makeReady(QZInternal::g_networkStartEvent, true);
    m_dataFolder = withSeparator(params.dataFolder);
    m_logFolder = params.logFolder.empty() ? m_dataFolder : withSeparator(params.logFolder);

    std::string logPath = m_logFolder + QZLogName;
    QZUtil::Logger::initializeLoggerInstance(logPath.c_str(), params.logLevel,
                                             QZUtil::kLogType_File);
    QZ_LOG("Client", QZUtil::kLogLevel_Succ, "=======================================");
    QZ_LOG("Client", QZUtil::kLogLevel_Succ, "ClientAPI is being initialized");
    QZ_LOG("Client", QZUtil::kLogLevel_Debug, "%s", logPath.c_str());

    // Held until Initialize returns, so the store stays locked through the whole start-up.
    StoreGuard store(false, false);
    QZInternal::Librarian& lib = store;
    // The folder is joined as given, without withSeparator, so it has to end in a separator
    // already.
    std::string databasePath =
        params.databaseFolder + (params.databaseFile.empty() ? DatabaseName : params.databaseFile);
    ReturnCode opened = lib.init(databasePath);
    if (opened.failed()) {
        QZ_LOG("Client", QZUtil::kLogLevel_Error, "failed to init Lib");
        return opened;
    }

    TimeService::GetInstance()->Pulse();
    lib.setRowMax(params.memoryModel == 1 ? 1000 : 200);

    // The first source identifier ever stored stays the installation's.
    m_sourceId = params.sourceId;
    std::string stored;
    // An empty stored value counts as none and is replaced by the identifier from the parameters.
    if (!lib.getKVP(kSourceIdKey, stored).failed() && !stored.empty()) {
        m_sourceId = stored;
    } else {
        lib.setKVP(kSourceIdKey, m_sourceId);
    }

    // The range protects the lookup in DeviceModelTypeStrings, which has entries 0 to 4; 0 is
    // "NONE" and is refused. A model type of 2 gives "MACZRPM".
    if (params.modelType < 1 || params.modelType > 4 || params.deviceName.empty() ||
        params.clientVersion.empty()) {
        ReturnCode refused(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
        refused.m_info = "missing parameters in initParams";
        refused.Log("Client", QZUtil::kLogLevel_Error);
        return refused;
    }
    std::string model = DeviceModelTypeStrings[params.modelType];

    // Secrets of an earlier form are stored again before anything reads them; the record
    // still reads each one that is not (logged).
    LocalUserRecord::UpgradeStoredSecrets();
    AccountInfo info;
    ReturnCode read = m_account.GetLocalUserInfo(info);
    if (read.failed()) {
        QZ_LOG("Client", QZUtil::kLogLevel_Error, "can't get localuserinfo");
        return read;
    }
    std::string fingerprint = params.deviceFingerprint;
    if (fingerprint.empty()) {
        QZ_LOG("Client", QZUtil::kLogLevel_Warn, "no deviceID specified, so generating one");
        fingerprint = idGen.GetID();
    }
    const std::pair<const std::string*, std::string> deviceFields[] = {
        {&AccountInfoParams::serialNumber, fingerprint},
        {&AccountInfoParams::deviceName, params.deviceName},
        {&AccountInfoParams::appVersion, params.clientVersion},
        {&AccountInfoParams::softwareVersion, params.clientVersion},
        {&AccountInfoParams::deviceType, QZUtil::format("%d", params.modelType)},
        {&AccountInfoParams::modelId, model},
    };
    // One difference is enough to write all the fields again; when they match, the record is not
    // written at this start.
    bool changed = false;
    for (const auto& field : deviceFields) {
        if (!(info.getValue(*field.first) == field.second)) {
            changed = true;
            break;
        }
    }
    if (changed) {
        for (const auto& field : deviceFields) {
            info.m_values[*field.first] = field.second;
        }
        m_account.SetLocalUserInfo(info);
    }

    m_proxyFactory = ProxyFactory::GetInstance();
    if (!m_proxyFactory) {
        return ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    }
    m_proxyFactory->setDefaultProxy(params.netProxy);
    // Passes m_sourceId, not the parameter: a stored identifier takes precedence over the one
    // given now.
    m_proxyFactory->getDefaultProxy()->setUserAgent(params.partnerCode, params.deviceName,
                                                    params.clientVersion, m_sourceId);

    // Started again when the client starts again in this process (after a sign-out).
    QZInternal::SyncService::Start();
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// Signalling the events comes first so that threads waiting on them can finish. The services stop
// before the store closes, because they may still be using it.
ReturnCode Client::Shutdown(bool dropDatabase) {
    QZ_LOG("Client", QZUtil::kLogLevel_Succ, "---------------------------------------");
    QZ_LOG("Client", QZUtil::kLogLevel_Succ, "ClientAPI is shutting down");
    // Null means Initialize never got as far as the events. It makes them together, so this one
    // test stands for all three.
    if (QZInternal::g_exitEvent) {
        SetEvent(QZInternal::g_exitEvent);
        SetEvent(QZInternal::g_networkStopEvent);
        ResetEvent(QZInternal::g_networkStartEvent);
    }
    QZInternal::SyncService::GetInstance()->Shutdown();
    DropSyncWrappers();
    TimeService* timeService;
    {
        // The lock covers just reading the pointer and is released before the service is stopped.
        QZUtil::AutoScopedCriticalSection hold(g_csTimeService);
        timeService = TimeService::m_instance.load();
    }
    // A start-up that failed before the time service existed leaves none to stop.
    if (timeService) {
        timeService->Shutdown();
    }

    QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
    lib->clear();
    ReturnCode result = lib->shutdown(dropDatabase);
    if (result.failed()) {
        result.m_info = "trying to shutdown Librarian";
        result.Log("Client", QZUtil::kLogLevel_Error);
    }
    lib->release();

    QZ_LOG("Client", QZUtil::kLogLevel_Succ, "ClientAPI has completed shutting down");
    QZ_LOG("Client", QZUtil::kLogLevel_Succ, "=======================================");
    // Closed last, since the steps above still write to the log.
    QZUtil::Logger::shutdownLoggerInstance();
    return result;
}

// A snapshot: another thread may add or take categories right after it.
bool Client::HasPendingCategoriesToSync() const {
    return m_pendingCategories.load() != 0;
}

// Reading and clearing are one atomic step, so a category added meanwhile is either in the
// returned value or still pending, and is not lost between the two.
unsigned int Client::GetAndClearPendingCategoriesToSync() {
    return m_pendingCategories.exchange(0);
}

// Adding the same category twice changes nothing. Values 1 and 4 combine to 5, which
// GetAndClearPendingCategoriesToSync returns while leaving 0.
void Client::AddPendingCategoryToSync(DatastoreName category) {
    m_pendingCategories.fetch_or(category);
}

void Client::CommitCache() {
    StoreGuard store(true, false);
    store.getLib().commit(true);
}

ReturnCode Client::ResetContent(bool keepSideloaded) {
    // The user's unsent changes stay, and every category starts over with its next round.
    return QZInternal::SyncService::GetInstance()->ResetStore(!keepSideloaded);
}

ReturnCode Client::DeleteDatabase() {
    StoreGuard store(true, false);
    return store.getLib().removeDatabase();
}

// Null until Initialize has reached the proxy factory, so callers have to test it.
Proxy* Client::GetDefaultProxy() {
    return m_proxyFactory ? m_proxyFactory->getDefaultProxy() : nullptr;
}

// A wait of 0 only looks at the event and does not block; a timeout means that no stop is
// signalled. Before the first start-up the answer is false.
bool Client::IsNetworkActive() {
    return QZInternal::g_networkStopEvent &&
           WaitForSingleObject(QZInternal::g_networkStopEvent, 0) == kWaitTimeout;
}

void Client::StartNetworkActivity() {
    if (!QZInternal::g_networkStopEvent) {
        return;  // before the first start-up there are no events to change
    }
    // The stop signal is cleared before the start is given, so a thread woken by the start does
    // not find the stop still set.
    ResetEvent(QZInternal::g_networkStopEvent);
    SetEvent(QZInternal::g_networkStartEvent);
}

void Client::StopNetworkActivity() {
    if (!QZInternal::g_networkStopEvent) {
        return;
    }
    // The reverse order of StartNetworkActivity: the start is withdrawn first, so both events are
    // not signalled at once.
    ResetEvent(QZInternal::g_networkStartEvent);
    SetEvent(QZInternal::g_networkStopEvent);
}

SyncStatusInfo Client::GetSyncStatus() {
    return QZInternal::SyncService::GetInstance()->GetSyncStatus();
}

// An empty base address gives an empty result, not a bare path, so callers can test for it.
std::string Client::ServiceUrl(int environment) {
    std::string base = ServiceSettings::ServiceBaseUrl(environment);
    return base.empty() ? base : base + "/qzcloud/serviceD?version=1";
}

}  // namespace QZClient
