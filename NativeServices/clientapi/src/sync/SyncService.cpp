// The service's life cycle, its tables, the request queue, the state, the status and the
// anchors kept in the store.
#include "SyncService.h"

#include <atomic>

#include "Librarian.h"
#include "Logger.h"
#include "Product.h"
#include "SyncErrorTracker.h"
#include "SyncThread.h"
#include "sync/sync.pb.h"

namespace QZInternal {

// Set once and not replaced afterwards: Shutdown keeps the object and Start runs Init on it again,
// so pointers handed out by GetInstance stay valid across a restart.
std::atomic<SyncService*> SyncService::m_instance{nullptr};
QZUtil::CriticalSection g_csSyncService;
// A namespace-level pointer despite the m_ prefix. It changes under g_csSyncService: GetInstance
// and Start hold that lock around Init, and StopThread takes it itself.
QZUtil::Thread<SyncThread>* m_syncThread = nullptr;

const char* const SyncService::kAnchorRowPrefix = "SyncService_lastSync_";
const char* const SyncService::kChangesFromRowPrefix = "SyncService_changesFrom_";
const char* const SyncService::kPendingAddsKeyPrefix = "SyncService_unansweredAdds_";

namespace {

typedef Librarian::LibrarianAutoLockAndTransaction StoreGuard;

std::atomic<unsigned int> g_continuationPassLimit{1000};
std::atomic<std::uint64_t> g_replyMaxEntries{SyncService::ReplyLimits().maxEntries};
std::atomic<std::uint64_t> g_replyMaxBytes{SyncService::ReplyLimits().maxBytes};

// One synchronised category: its mask bit, its table, its qzsync category, the two filters
// GetSyncStatus passes to getChanges, and the identifier field Init copies for the table.
struct DatastoreRow {
    QZClient::DatastoreName datastore;
    const char* table;
    int category;
    bool includeSideloaded;
    bool onlyServerKnown;
    const char* identifierField;
};

// The table names are also the tails of the stored anchor keys, so renaming one here makes
// LoadPersistent look under a new key and miss the anchor saved before. The lookups by category or
// datastore return the first match, so both columns must stay free of duplicates.
const DatastoreRow kDatastores[] = {
    {QZClient::DS_ANNOTATION, "AnnotationV1", qzsync::ANNOTATION, true, false, ""},
    {QZClient::DS_BOOKMARK, "BookMarkV1", qzsync::BOOKMARK, true, false, ""},
    {QZClient::DS_READPOSITION, "ReadPositionV1", qzsync::READPOSITION, false, true, "id"},
    {QZClient::DS_ADDRESSBOOK, "Addressbook", qzsync::ABC, false, false, "Id"},
    {QZClient::DS_RECOMMENDFROMFRIEND, "RecommendFromFriend", qzsync::RECOMMENDFROMFRIEND, false,
     false, "Id"},
    {QZClient::DS_DISPLAYTABLES, "DisplayTables", qzsync::DISPLAYTABLES, false, false, "Id"},
    {QZClient::DS_USERPROFILES, "UserProfiles", qzsync::USERPROFILES, false, false, "Id"},
    {QZClient::DS_LIBRARYOBJECT, "LibraryItemStateV2", qzsync::LIBRARYOBJECT, false, false, ""},
    {QZClient::DS_LENDREQUEST, "LendRequest", qzsync::LENDREQUEST, false, false, "lendRequestId"},
    {QZClient::DS_LIST, "ListSyncV1", qzsync::LIST, false, false, "id"},
};

// For AnnotationV1 the anchor key is SyncService_lastSync_AnnotationV1.
std::string rowKey(const char* prefix, const std::string& table) {
    return prefix + table;
}

}  // namespace

SyncService::SyncService() {
    Init();
}

SyncService::~SyncService() {
    Shutdown();
}

SyncService* SyncService::GetInstance() {
    // Once made, found without the creation lock: the merge of a lending call asks for the
    // service under the librarian lock, and the creation takes the librarian lock under it.
    if (SyncService* made = m_instance.load()) {
        return made;
    }
    QZUtil::AutoScopedCriticalSection hold(g_csSyncService);
    if (!m_instance.load()) {
        m_instance = new SyncService();
    }
    return m_instance.load();
}

// The lock spans both the check and the Init, so two callers cannot both restart a stopped
// service. A running one is returned untouched.
SyncService* SyncService::Start() {
    QZUtil::AutoScopedCriticalSection hold(g_csSyncService);
    SyncService* service = m_instance.load();
    if (!service) {
        m_instance = service = new SyncService();
    } else if (!service->IsRunning()) {
        service->Init();
    }
    return service;
}

bool SyncService::IsRunning() const {
    QZUtil::AutoScopedCriticalSection hold(const_cast<QZUtil::CriticalSection&>(m_queueCS));
    return m_running;
}

void SyncService::Init() {
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "initializing");
    // Both events exist before m_running turns true, because from then on QueueSyncRequest signals
    // m_syncRequestEvent. They are manual-reset, so a signal stays until ResetEvent.
    m_syncRequestEvent = CreateEvent(nullptr, true, false, nullptr);
    m_threadExitEvent = CreateEvent(nullptr, true, false, nullptr);
    {
        QZUtil::AutoScopedCriticalSection hold(m_queueCS);
        m_queue.clear();
        m_running = true;
    }
    if (!m_syncThread) {
        // Its first step waits for g_csSyncService, held until the service is complete.
        m_syncThread = new QZUtil::Thread<SyncThread>(new SyncThread());
    }
    m_errorTracker.reset(new SyncErrorTracker(*this));
    m_tableNames.clear();
    m_includeSideloaded.clear();
    m_onlyServerKnown.clear();
    for (const DatastoreRow& row : kDatastores) {
        m_tableNames[row.datastore] = row.table;
        m_includeSideloaded[row.datastore] = row.includeSideloaded;
        m_onlyServerKnown[row.datastore] = row.onlyServerKnown;
    }
    LoadPersistent();
    m_workingAnchors.clear();
    m_requestStamp = 0;
    m_lastCompletedRequestStamp = 0;
    m_participationMask = 0;
    m_status = QZClient::SyncStatusInfo();

    m_identifierFields.clear();
    for (const DatastoreRow& row : kDatastores) {
        m_identifierFields[row.table] = row.identifierField;
    }
    // These tables have no row in kDatastores, so the loop above gave them no entry. An empty
    // value reads the same as a missing entry: IdentifierField returns an empty string in both
    // cases.
    m_identifierFields["LibraryItemV2"] = "";
    m_identifierFields["LibraryProductV2"] = "__PARENT__";
    m_identifierFields["ContributorV1"] = "";
    m_identifierFields["ProductV2"] = "ean";
    m_identifierFields["LendPartyInfo"] = "lendId";
    m_categoryTables.clear();
    m_categoryTables[qzsync::ANNOTATION] = {"AnnotationV1"};
    m_categoryTables[qzsync::BOOKMARK] = {"BookMarkV1"};
    m_categoryTables[qzsync::READPOSITION] = {"ReadPositionV1"};
    // LIBRARY names the same tables as LIBRARYOBJECT but has no row in kDatastores;
    // SyncCategoryToDatastore reaches DS_LIBRARYOBJECT for it through its logged fallback.
    m_categoryTables[qzsync::LIBRARY] = {"LibraryItemStateV2", "LibraryItemV2"};
    m_categoryTables[qzsync::LIBRARYOBJECT] = {"LibraryItemStateV2", "LibraryItemV2"};
    m_categoryTables[qzsync::LIST] = {"ListSyncV1"};
    m_stateNames = {{QZClient::SYNCSTATE_UNINITIALIZED, "SYNCSTATE_UNINITIALIZED"},
                    {QZClient::SYNCSTATE_READY, "SYNCSTATE_READY"},
                    {QZClient::SYNCSTATE_SYNCING, "SYNCSTATE_SYNCING"},
                    {QZClient::SYNCSTATE_SYNCFAILED, "SYNCSTATE_SYNCFAILED"},
                    {QZClient::SYNCSTATE_ABORTING, "SYNCSTATE_ABORTING"},
                    {QZClient::SYNCSTATE_SHUTTINGDOWN, "SYNCSTATE_SHUTTINGDOWN"}};
    // Comes last because SetState looks up the names filled just above; on the first Init an
    // earlier call would log empty ones.
    SetState(QZClient::SYNCSTATE_READY);
}

void SyncService::LoadPersistent() {
    StoreGuard store(true, false);
    Librarian& lib = store;
    DBTable& internal = lib["qz_internal"];
    {
        // Locks are taken in the order store, then schedule. Code that holds m_scheduleLock must
        // release it before opening the store, as SetScheduledSyncTime does.
        std::lock_guard<std::mutex> hold(m_scheduleLock);
        m_nextScheduledSyncTime = internal["nextScheduledSyncTime"]["value"].getTimeMS();
        m_syncTimeText = internal["syncTime"]["value"].getString();
    }
    m_committedAnchors.clear();
    for (const DatastoreRow& row : kDatastores) {
        SyncAnchor& anchor = m_committedAnchors[row.datastore];
        anchor.anchor = internal[rowKey(kAnchorRowPrefix, row.table)]["value"].getTime();
        anchor.changesFrom = internal[rowKey(kChangesFromRowPrefix, row.table)]["value"].getTime();
    }
}

// Writes both numbers of each kDatastores row as decimal text in one transaction, so a stored
// anchor and its changesFrom belong to the same moment. A failed commit is logged and not reported
// to the caller.
void SyncService::PersistAnchors() {
    StoreGuard store(true, true);
    Librarian& lib = store;
    DBTable& internal = lib["qz_internal"];
    for (const DatastoreRow& row : kDatastores) {
        const SyncAnchor& anchor = m_committedAnchors[row.datastore];
        internal[rowKey(kAnchorRowPrefix, row.table)]["value"] = std::to_string(anchor.anchor);
        internal[rowKey(kChangesFromRowPrefix, row.table)]["value"] =
            std::to_string(anchor.changesFrom);
    }
    ReturnCode saved = lib.commit(true);
    if (saved.failed()) {
        saved.m_info = "attempting to store the sync anchors";
        saved.Log("Sync", QZUtil::kLogLevel_Error);
    }
}

ReturnCode SyncService::ResetStore(bool includeSideloaded) {
    // The round lock is taken before the store and held to the end, so no round can use or move
    // the anchors while the rows and the anchors are being reset.
    std::lock_guard<std::mutex> oneRound(m_roundLock);
    StoreGuard store(true, true);
    Librarian& lib = store;
    // Without a running service the anchors in memory may be gone; the store's are the same.
    bool running = IsRunning();
    DBTable& internal = lib["qz_internal"];
    std::set<ObjectRef> keep;
    for (const DatastoreRow& row : kDatastores) {
        SyncAnchor anchor;
        if (running) {
            anchor = m_committedAnchors[row.datastore];
        } else {
            anchor.changesFrom =
                internal[rowKey(kChangesFromRowPrefix, row.table)]["value"].getTime();
        }
        // The changed rows are gathered before the flush, by the same threshold GetSyncStatus
        // uses, and the flush is told to spare each (uid, table) pair in keep. The set absorbs a
        // row that both lists name.
        for (const std::string& uid : lib.changedAfter(row.table, ChangeThreshold(anchor))) {
            keep.insert(ObjectRef(uid, row.table));
        }
        // Deleted before the answer of their ADD came: resent, so kept as well.
        std::list<std::string> unanswered;
        lib.getKVPs(kPendingAddsKeyPrefix + std::string(row.table), unanswered);
        for (const std::string& uid : unanswered) {
            keep.insert(ObjectRef(uid, row.table));
        }
    }
    ReturnCode flushed = lib.flushAllExcept(includeSideloaded, false, keep);
    // Returns before an anchor is touched, so after a failed flush the anchors still match the
    // rows they were recorded for.
    if (flushed.failed()) {
        return flushed;
    }
    m_committedAnchors.clear();
    m_workingAnchors.clear();
    DBTable& emptied = lib["qz_internal"];
    for (const DatastoreRow& row : kDatastores) {
        // The zeros in memory and in the store belong together, since LoadPersistent replaces the
        // committed anchors with the stored ones at the next Init.
        m_committedAnchors[row.datastore] = SyncAnchor();
        m_workingAnchors[row.datastore] = SyncAnchor();
        emptied[rowKey(kAnchorRowPrefix, row.table)]["value"] = std::string("0");
        emptied[rowKey(kChangesFromRowPrefix, row.table)]["value"] = std::string("0");
    }
    ReturnCode saved = lib.commit(false);
    if (saved.failed()) {
        saved.m_info = "attempting to store the emptied sync anchors";
        saved.Log("Sync", QZUtil::kLogLevel_Error);
    }
    {
        // The rows the cached products named are gone.
        QZUtil::AutoScopedCriticalSection hold(QZClient::Product::s_cacheCS);
        QZClient::Product::s_cache.clear();
    }
    QZ_LOG("Sync", QZUtil::kLogLevel_Warn,
           "store emptied but for %zu unsent rows; every category starts over", keep.size());
    return saved;
}

void SyncService::SetState(QZClient::SyncState state) {
    QZClient::SyncState current = m_state.load();
    auto name = [this](QZClient::SyncState value) -> std::string {
        auto found = m_stateNames.find(value);
        return found == m_stateNames.end() ? std::string() : found->second;
    };
    QZ_LOG("Sync", QZUtil::kLogLevel_Info, "state changing from %s to %s", name(current).c_str(),
           name(state).c_str());
    m_state = state;
}

ReturnCode SyncService::AsyncSync(const QZClient::CallbackBase& callback, unsigned int mask) {
    SyncRequest request;
    request.categories = mask;
    request.callback = &callback;
    return QueueSyncRequest(request);
}

ReturnCode SyncService::AsyncSync(std::shared_ptr<const QZClient::CallbackBase> callback,
                                  unsigned int mask) {
    SyncRequest request;
    request.categories = mask;
    // The raw pointer must be taken before the move, which leaves callback null. From then on keep
    // shares ownership for as long as the request exists.
    request.callback = callback.get();
    request.keep = std::move(callback);
    return QueueSyncRequest(request);
}

ReturnCode SyncService::QueueSyncRequest(SyncRequest request) {
    QZUtil::AutoScopedCriticalSection hold(m_queueCS);
    // A refused request is reported by the return value alone, and its callback is not called. OK
    // means queued, not synchronised: the outcome arrives later through DownloadingComplete.
    if (!m_running) {
        ReturnCode stopped(kReturnCode_PendingOperationException, __FILE__, __LINE__);
        stopped.m_info = "the sync service has shut down";
        return stopped;
    }
    m_queue.push_back(std::move(request));
    // Under the queue lock, so Shutdown cannot close the event meanwhile.
    SetEvent(m_syncRequestEvent);
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

std::list<SyncRequest> SyncService::DrainQueue() {
    QZUtil::AutoScopedCriticalSection hold(m_queueCS);
    std::list<SyncRequest> drained;
    // The swap empties m_queue in one step under the lock, so the caller can run callbacks from
    // its own list without holding up QueueSyncRequest.
    drained.swap(m_queue);
    return drained;
}

QZClient::DatastoreName SyncService::SyncCategoryToDatastore(int category) {
    for (const DatastoreRow& row : kDatastores) {
        if (row.category == category) {
            return row.datastore;
        }
    }
    QZ_LOG("Sync", QZUtil::kLogLevel_Error,
           "unknown sync category %d, returning QZClient::DS_LIBRARYOBJECT", category);
    return QZClient::DS_LIBRARYOBJECT;
}

int SyncService::DatastoreToSyncCategory(QZClient::DatastoreName datastore) {
    for (const DatastoreRow& row : kDatastores) {
        if (row.datastore == datastore) {
            return row.category;
        }
    }
    QZ_LOG("Sync", QZUtil::kLogLevel_Error, "unknown datastore %d, returning qzsync::LIBRARYOBJECT",
           static_cast<int>(datastore));
    return qzsync::LIBRARYOBJECT;
}

QZClient::DatastoreName SyncService::GetDatastoreId(const std::string& table) const {
    for (const auto& entry : m_tableNames) {
        if (entry.second == table) {
            return entry.first;
        }
    }
    return static_cast<QZClient::DatastoreName>(0);
}

ReturnCode SyncService::HandleSyncCategoryError(const qzsync::SyncError& error,
                                                QZClient::DatastoreName datastore) {
    // The tracker exists from Init until Shutdown or AbandonForTest resets it; outside that span
    // the error is refused instead of recorded.
    if (!m_errorTracker) {
        return ReturnCode(kReturnCode_PendingOperationException, __FILE__, __LINE__);
    }
    return m_errorTracker->AddCategoryError(datastore, error.errorcode());
}

const std::string& SyncService::TableName(QZClient::DatastoreName datastore) {
    // Unlike the two lookups below, operator[] inserts an empty name for an unknown datastore. The
    // reference points into m_tableNames, which Init clears, so it must not be kept across a
    // restart.
    return m_tableNames[datastore];
}

const std::string& SyncService::IdentifierField(const std::string& table) {
    // Read without inserting: merges of lending calls look it up on other threads.
    static const std::string none;
    auto found = m_identifierFields.find(table);
    return found == m_identifierFields.end() ? none : found->second;
}

const std::list<std::string>& SyncService::CategoryTables(int category) {
    static const std::list<std::string> none;
    auto found = m_categoryTables.find(category);
    return found == m_categoryTables.end() ? none : found->second;
}

int64_t SyncService::ChangeThreshold(const SyncAnchor& anchor) {
    // Rows are stamped in seconds and stored as milliseconds: "from second C" is "above
    // C * 1000 - 1". Before any completed round every stamped row counts.
    return anchor.changesFrom > 0 ? anchor.changesFrom * 1000 - 1 : 0;
}

QZClient::SyncStatusInfo SyncService::GetSyncStatus() {
    // A stopped service answers from the two atomics without opening the store, so hasLocalChanges
    // stays false and tables stays empty, whatever rows are waiting.
    if (!IsRunning()) {
        QZClient::SyncStatusInfo stopped;
        stopped.state = m_state.load();
        stopped.time = m_lastCompletedRequestStamp.load();
        return stopped;
    }
    StoreGuard store(true, false);
    Librarian& lib = store;
    m_status.state = m_state.load();
    m_status.time = m_lastCompletedRequestStamp.load();
    bool changes = false;
    for (const DatastoreRow& row : kDatastores) {
        changes = lib.getChanges(row.table, ChangeThreshold(m_committedAnchors[row.datastore]),
                                 nullptr, row.includeSideloaded, row.onlyServerKnown);
        if (changes) {
            break;
        }
    }
    m_status.hasLocalChanges = changes;
    return m_status;
}

ReturnCode SyncService::Shutdown() {
    QZ_LOG("Sync", QZUtil::kLogLevel_Succ, "Shutting down...");
    // A second call goes no further than this, so the destructor's own Shutdown leaves the closed
    // events and the stopped thread alone after an explicit one.
    if (!IsRunning()) {
        ReturnCode stopped(kReturnCode_PendingOperationException, __FILE__, __LINE__);
        stopped.m_info = "the sync service has shut down";
        return stopped;
    }
    PersistAnchors();
    SetState(QZClient::SYNCSTATE_SHUTTINGDOWN);
    StopThread(false);
    // Requests that came after the thread's last look at the queue hear that it has ended.
    ReturnCode ended(kReturnCode_PendingOperationException, __FILE__, __LINE__);
    ended.m_info = "the sync service is shutting down";
    // The drained list outlives the loop, so a callback owned through keep is alive while it is
    // called. These requests get the same return code as those QueueSyncRequest refuses.
    for (const SyncRequest& request : DrainQueue()) {
        request.callback->DownloadingComplete(ended);
    }
    {
        // A round on another caller's thread finishes before its tracker goes.
        std::lock_guard<std::mutex> round(m_roundLock);
        // By now the sync thread has been joined and m_running is false, so that thread no longer
        // waits on the events and QueueSyncRequest will not signal a closed one.
        CloseHandle(m_syncRequestEvent);
        CloseHandle(m_threadExitEvent);
        m_syncRequestEvent = nullptr;
        m_threadExitEvent = nullptr;
        m_errorTracker.reset();
    }
    SetState(QZClient::SYNCSTATE_UNINITIALIZED);
    QZ_LOG("Sync", QZUtil::kLogLevel_Succ, "Completed shutting down.");
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

void SyncService::StopThread(bool dropQueue) {
    {
        QZUtil::AutoScopedCriticalSection hold(m_queueCS);
        // Set in the same hold as the exit signal: a request gets in before both or is refused, so
        // none is queued after the thread was told to exit.
        m_running = false;
        if (dropQueue) {
            m_queue.clear();
            ResetEvent(m_syncRequestEvent);
        }
        SetEvent(m_threadExitEvent);
    }
    // The pointer is taken under the lock but deleted outside it. The thread's first step needs
    // g_csSyncService, so joining with the lock held could wait for ever on a thread that has just
    // started.
    QZUtil::Thread<SyncThread>* thread;
    {
        QZUtil::AutoScopedCriticalSection hold(g_csSyncService);
        thread = m_syncThread;
        m_syncThread = nullptr;
    }
    // Joins; a round under way and a request pending at the exit are served first.
    delete thread;
}

void SyncService::AbandonForTest() {
    SyncService* service;
    {
        QZUtil::AutoScopedCriticalSection hold(g_csSyncService);
        service = m_instance.load();
    }
    if (!service || !service->IsRunning()) {
        return;
    }
    service->StopThread(true);
    service->DrainQueue();
    std::lock_guard<std::mutex> round(service->m_roundLock);
    CloseHandle(service->m_syncRequestEvent);
    CloseHandle(service->m_threadExitEvent);
    service->m_syncRequestEvent = nullptr;
    service->m_threadExitEvent = nullptr;
    service->m_errorTracker.reset();
    service->m_committedAnchors.clear();
    service->m_workingAnchors.clear();
    // Written directly, without SetState's log line. m_instance still points at the service, so
    // the next Start finds it stopped and runs Init on the same object.
    service->m_state = QZClient::SYNCSTATE_UNINITIALIZED;
}

void SyncService::SetContinuationPassLimit(unsigned int passes) {
    g_continuationPassLimit = passes;
}

unsigned int SyncService::ContinuationPassLimit() {
    return g_continuationPassLimit.load();
}

void SyncService::SetReplyLimits(const ReplyLimits& limits) {
    g_replyMaxEntries = limits.maxEntries;
    g_replyMaxBytes = limits.maxBytes;
}

SyncService::ReplyLimits SyncService::GetReplyLimits() {
    ReplyLimits limits;
    limits.maxEntries = g_replyMaxEntries.load();
    limits.maxBytes = g_replyMaxBytes.load();
    return limits;
}

}  // namespace QZInternal
