// The synchronisation service: the request queue and the sync thread that serves it, one sync
// round at a time, the anchors up to which each category agrees with the cloud service, the
// schedule the service gives, the state and the status the host reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "CallbackBase.h"
#include "CriticalSection.h"
#include "Events.h"
#include "ReturnCode.h"

namespace qzsync {
class SyncRequestV1;
class SyncResponseV1;
class SyncItem;
class SyncError;
}  // namespace qzsync

class KVTree;

namespace QZInternal {
class Librarian;
}

namespace QZClient {

// Synchronisation categories, as bits of a mask.
enum DatastoreName : unsigned int {
    DS_ANNOTATION = 1,
    DS_BOOKMARK = 2,
    DS_READPOSITION = 4,
    DS_ADDRESSBOOK = 8,
    DS_RECOMMENDFROMFRIEND = 16,
    DS_DISPLAYTABLES = 32,
    DS_USERPROFILES = 64,
    DS_LIBRARYOBJECT = 128,
    DS_LENDREQUEST = 256,
    DS_LIST = 512,
};
const unsigned int DS_ALL = 1023;

enum SyncState {
    SYNCSTATE_UNINITIALIZED = 0,
    SYNCSTATE_READY = 1,
    SYNCSTATE_SYNCING = 2,
    SYNCSTATE_SYNCFAILED = 3,
    SYNCSTATE_ABORTING = 4,
    SYNCSTATE_SHUTTINGDOWN = 5,
};

// Change kind ("productAdded", "folderRejected", ...) to the EANs or list ids it names.
typedef std::map<std::string, std::set<std::string>> LibraryChangeMap;

struct SyncStatusInfo {
    SyncState state = SYNCSTATE_UNINITIALIZED;
    // The stamp of the last completed round's request.
    int64_t time = 0;
    // Some category has rows the next round would send.
    bool hasLocalChanges = false;
    LibraryChangeMap tables;
};

}  // namespace QZClient

namespace QZInternal {

class SyncErrorTracker;

// One queued request. The callback is the caller's and stays valid until its
// DownloadingComplete; a shared one is kept alive by the queue until then.
struct SyncRequest {
    unsigned int categories = 0;
    const QZClient::CallbackBase* callback = nullptr;
    std::shared_ptr<const QZClient::CallbackBase> keep;
};

// Per category: the service's anchor (its milliseconds) and the second, by the clock that
// stamps rows, from which local rows count as changed.
struct SyncAnchor {
    int64_t anchor = 0;
    int64_t changesFrom = 0;
};
typedef std::map<QZClient::DatastoreName, SyncAnchor> AnchorMap;

class SyncService {
  public:
    // Created and initialised on the first call, which starts the sync thread. Later calls
    // return the same service, also after Shutdown.
    static SyncService* GetInstance();
    // The client's start-up: GetInstance, and a service shut down earlier in this process is
    // started again (thread, tracker, anchors and schedule read anew from the store).
    static SyncService* Start();

    // Queues (callback, mask) for the sync thread, which later calls the callback's
    // DownloadingComplete with the outcome; the callback must stay valid until then.
    ReturnCode AsyncSync(const QZClient::CallbackBase& callback, unsigned int mask);
    // The same with a callback that the queue keeps alive until it is completed.
    ReturnCode AsyncSync(std::shared_ptr<const QZClient::CallbackBase> callback, unsigned int mask);
    ReturnCode QueueSyncRequest(SyncRequest request);
    // One sync round on the calling thread; 1021 while network use is stopped.
    ReturnCode Synchronize(const QZClient::CallbackBase& callback, unsigned int mask, long value);
    // Empties the store as Librarian::flushAll does (sideloaded rows stay unless
    // includeSideloaded) but keeps the rows the next round would send, the user's unsent
    // changes, with what hangs below them. Then every category starts over: its committed and
    // working anchors are 0, in memory and in the store, so that the next round announces an
    // initial sync and the service sends all of it again. Waits for a round under way; a flush
    // that fails changes nothing.
    ReturnCode ResetStore(bool includeSideloaded);
    void SetState(QZClient::SyncState state);
    QZClient::SyncState GetState() const { return m_state.load(); }
    ReturnCode Shutdown();
    void AdvanceNextScheduledSync();
    void SetScheduledSyncTime(const std::string& timeText, bool advance);
    int64_t GetScheduledSyncTime() const;
    std::string GetSyncTimeText() const;
    QZClient::SyncStatusInfo GetSyncStatus();

    // What a log line may say of an item or a request: categories, actions, identifiers and
    // sizes, never the payload (the user's notes and lists).
    static std::string Describe(const qzsync::SyncItem& item);
    static std::string Describe(const qzsync::SyncRequestV1& request);
    static QZClient::DatastoreName SyncCategoryToDatastore(int category);
    static int DatastoreToSyncCategory(QZClient::DatastoreName datastore);
    QZClient::DatastoreName GetDatastoreId(const std::string& table) const;
    ReturnCode HandleSyncCategoryError(const qzsync::SyncError& error,
                                       QZClient::DatastoreName datastore);

    // The parts of a round.
    ReturnCode BuildSyncRequest(unsigned int categories, qzsync::SyncRequestV1& request,
                                bool continuation, long anchorCeiling);
    ReturnCode HandleServerResponse(const qzsync::SyncResponseV1& response, bool& continuation,
                                    unsigned int& continuationMask);
    ReturnCode HandleSyncAcks(const qzsync::SyncResponseV1& response);
    // The merge of a reply outside a round, committed in slices under the caller's transaction
    // (see MergeSyncItems); the caller's commit of the sync cache then finds nothing left.
    ReturnCode HandleSyncItems(const qzsync::SyncItem* const* items, int count);
    // The merge of a round's reply: a row of a synchronised table that the user changed in
    // roundSecond (the second the round built its request in) or later keeps the change, which
    // goes up next round; 0 (no round) applies every item.
    //
    // With beforeSliceCommit given, and the caller holding the lock and a transaction, the
    // merge commits what it stores itself, under one savepoint (beforeSliceCommit runs on the
    // sync cache before each commit): the sync cache is left empty, and a failed commit takes
    // back everything the merge wrote and is the result. It then pins, converts and commits a
    // slice of MergeSliceItems() items at a time, so that what it holds is bounded by the
    // slice, when no two items name the same object and no read position's book may come in
    // the same reply (every item then reads the store as a merge of the whole reply would);
    // otherwise the reply in one piece. Without beforeSliceCommit the whole reply's rows stay
    // in the sync cache for the caller's commit, as ever. rolledBack, when given, says whether a
    // commit failed and took back all the merge wrote (a single item refused does not).
    ReturnCode MergeSyncItems(const qzsync::SyncItem* const* items, int count, int64_t roundSecond,
                              const std::function<void(Librarian&)>* beforeSliceCommit = nullptr,
                              bool* rolledBack = nullptr);
    ReturnCode AddErrorAckForSyncItem(const qzsync::SyncItem& item);
    // Gives every node of a received tree its qz_uid (a set one is kept); identity-less
    // children stored under the node are replaced.
    ReturnCode AddUids(KVTree& node, const std::string& parentUid);
    // The same under the librarian the caller holds: one hold for the whole tree.
    ReturnCode AddUids(Librarian& lib, KVTree& node, const std::string& parentUid);
    // Whether the stored contributors below the node (stored, as the walk met them) are what
    // its contributor trees would store again, under the same identifiers; then the trees
    // leave the node (deleted) and the stored rows and links stay.
    bool KeepsStoredChildren(Librarian& lib, KVTree& node, const std::string& uid,
                             const std::string& childTable, const std::vector<std::string>& stored);
    // Whether AddUids of the tree may drop stored children anywhere in it.
    bool MayCleanBelow(const KVTree& node);

    // The service's tables and anchors, for the round's parts and the tracker.
    const std::string& TableName(QZClient::DatastoreName datastore);
    const std::string& IdentifierField(const std::string& table);
    const std::list<std::string>& CategoryTables(int category);
    // The getChanges threshold of a category: rows stamped in its second or later.
    static int64_t ChangeThreshold(const SyncAnchor& anchor);
    AnchorMap& CommittedAnchors() { return m_committedAnchors; }
    AnchorMap& WorkingAnchors() { return m_workingAnchors; }
    unsigned int ParticipationMask() const { return m_participationMask; }
    // The second in which the current round built its fresh request.
    int64_t RoundSecond() const { return m_roundSecond; }
    SyncErrorTracker* ErrorTracker() { return m_errorTracker.get(); }
    // The library change map; written and read under the librarian lock.
    QZClient::LibraryChangeMap& LibraryChanges() { return m_status.tables; }

    // At most this many continuation passes in one round (default 1,000).
    static void SetContinuationPassLimit(unsigned int passes);
    static unsigned int ContinuationPassLimit();
    // A reply with more entries (categories, acknowledgements and items together) or more bytes
    // than these is refused as malformed before anything is built from it (defaults 20,000
    // entries, four times a request's chunk size, and 64 MiB).
    struct ReplyLimits {
        std::uint64_t maxEntries = 20000;
        std::uint64_t maxBytes = std::uint64_t(64) << 20;
    };
    // The items of a reply a merge converts, pins and commits at a time; 0 (the default) chooses
    // by the reply. Small slices keep a large reply's working set in the CPU caches, which made
    // 50,000 notes merge in two thirds of the time; but every slice writes again the rows its
    // items share with earlier slices (a book's contributors), so a reply holding library
    // objects takes larger ones. Measured at 50,000 library objects, 2,048, 4,096 and 8,192 items
    // merged in the same time within a few per cent, the peak memory 31, 30 and 43 MB.
    static constexpr size_t kMergeSliceItems = 512;
    static constexpr size_t kLibraryMergeSliceItems = 4096;
    static void SetMergeSliceItems(size_t items);
    static size_t MergeSliceItems();
    static void SetReplyLimits(const ReplyLimits& limits);
    static ReplyLimits GetReplyLimits();
    // Why a reply's bytes are past the reply limits, before a message is built from them; empty
    // when they are within them (or are no message at all, which the parse then finds).
    static std::string ReplyPastLimits(const std::string& reply);

    // Drops everything held in memory as a killed process would lose it: no anchors are
    // written, queued requests are dropped uncompleted, the thread is stopped. For tests that
    // simulate a crash; the next Start reads the store file again.
    static void AbandonForTest();
    // False from the moment a shutdown has told the sync thread to exit.
    bool IsRunning() const;

    static const char* const kAnchorRowPrefix;
    static const char* const kChangesFromRowPrefix;
    // Key of the values naming a table's rows whose ADD went up with no answer yet.
    static const char* const kPendingAddsKeyPrefix;

  private:
    SyncService();
    ~SyncService();
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    friend class SyncThread;

    void Init();
    // Loads the committed anchors and the schedule from the store.
    void LoadPersistent();
    // Writes the committed anchors (and their seconds) in one transaction of the store.
    void PersistAnchors();
    // Takes the queued requests out, in queue order.
    std::list<SyncRequest> DrainQueue();
    static bool ChangedByUserSince(Librarian& lib, const std::string& table, const std::string& uid,
                                   int64_t second);
    // A row the user deleted keeps its deletion against a server item; one the service knew
    // by its luid only gets the item's guid and goes up as a DELETE.
    static bool KeepsLocalDeletion(Librarian& lib, const std::string& table, const std::string& uid,
                                   const std::string& guid);
    // Persists this request's ADDs as unanswered, with the unanswered ones of earlier requests
    // whose rows still have no guid, and adds those the user deleted since as ADDs again.
    void ResendUnansweredAdds(Librarian& lib, QZClient::DatastoreName datastore,
                              const std::set<std::string>& added, qzsync::SyncRequestV1& request);
    // The round itself, under the round lock.
    ReturnCode RunRound(const QZClient::CallbackBase& callback, unsigned int categories);
    // End of a round that completed: tracker, anchors, rows sent but not acknowledged, state.
    void CompleteRound();
    // Refuses new requests and ends the sync thread; with dropQueue the waiting requests go
    // unserved.
    void StopThread(bool dropQueue);

    t_HANDLE* m_syncRequestEvent = nullptr;
    t_HANDLE* m_threadExitEvent = nullptr;
    QZUtil::CriticalSection m_queueCS;
    std::list<SyncRequest> m_queue;
    std::atomic<int32_t> m_lastCompletedRequestStamp{0};
    int32_t m_requestStamp = 0;
    unsigned int m_participationMask = 0;
    std::atomic<QZClient::SyncState> m_state{QZClient::SYNCSTATE_UNINITIALIZED};
    QZClient::SyncStatusInfo m_status;
    std::map<QZClient::DatastoreName, std::string> m_tableNames;
    // Looked up for every object of every merged item.
    std::unordered_map<std::string, std::string> m_identifierFields;
    std::map<int, std::list<std::string>> m_categoryTables;
    AnchorMap m_committedAnchors;
    AnchorMap m_workingAnchors;
    std::map<QZClient::SyncState, std::string> m_stateNames;
    std::map<QZClient::DatastoreName, bool> m_includeSideloaded;
    std::map<QZClient::DatastoreName, bool> m_onlyServerKnown;
    std::string m_syncTimeText;
    int64_t m_nextScheduledSyncTime = 0;
    std::unique_ptr<SyncErrorTracker> m_errorTracker;

    // One round at a time, on whatever thread runs it.
    std::mutex m_roundLock;
    // Guards the schedule (sync-time text, next time), written on the transport's threads.
    mutable std::mutex m_scheduleLock;
    // Between Init and Shutdown; guarded by m_queueCS.
    bool m_running = false;
    // The second in which the current round built its fresh request.
    int64_t m_roundSecond = 0;
    // The pass being answered continues the round's fresh request.
    bool m_continuationPass = false;
    // Rows the fresh request of the current round sent, and those its replies acknowledged,
    // as (table, qz_uid).
    std::set<std::pair<std::string, std::string>> m_sentRows;
    std::set<std::pair<std::string, std::string>> m_settledRows;

    static std::atomic<SyncService*> m_instance;
};

// Guards the creation of the service.
extern QZUtil::CriticalSection g_csSyncService;

// The qz_uid of the first row of the table whose "guid" is the given text; "" when none.
std::string LookupLuidUsingGuid(const std::string& table, const std::string& guid);

// The order of a category's changed rows: deleted rows, then rows the service has never seen,
// then the rest, each group in descending qz_uid.
bool ChangeSortPredicate(KVTree* const& a, KVTree* const& b);

}  // namespace QZInternal
