// A model of the cloud service for long seeded runs: objects per category keyed by guid with
// payload, time and deletion; anchors from a logical clock hours ahead of this machine's; the
// objects changed since the announced anchor in small chunks; conflicts for updates older than
// its copy; edits of its own between requests; and faults drawn per request from its seed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "HttpServiceDouble.h"
#include "sync/sync.pb.h"

namespace synctest {

struct HeldObject {
    std::string guid;
    std::string luid;  // the client's identifier, for objects it sent
    std::string data;
    int64_t modTime = 0;
    bool deleted = false;
    // Last changed by the client, which holds it already: not sent down.
    bool fromClient = false;
    // Made by the service and never sent down yet: goes down as an ADD.
    bool unsent = false;
};

// Steps of the run at which the service answered an object so that a user's edit before it
// need not survive: its own edit or deletion, a conflict, a rejection.
struct Overrides {
    std::map<std::string, int> byGuid;
    std::map<std::string, int> byLuid;
};

class SeededService {
  public:
    SeededService(uint64_t seed, int64_t aheadMs = 6LL * 3600 * 1000);

    // The double's handler for "sync".
    transporttest::ScriptedReply Answer(const envelope::EnvelopeRequestV1& envelope);

    // Books the user owns from the start, made by the service.
    void AddBooks(const std::vector<std::string>& eans);
    // An object of the service's own, not sent down yet.
    void AddObject(int category, const std::string& guid, const std::string& data);
    // Edits of its own at this step, drawn from its seed: changes and deletions of notes,
    // bookmarks and lists, some of which the client is changing too, and new bookmarks.
    void EditOwn(int step);

    // Faults are drawn only while on.
    void SetFaults(bool on);
    // While on, a request without an account's credentials is refused (HTTP 401).
    void RequireAccount(bool on);
    void SetStep(int step);
    // What the last requests met, for the failure message.
    std::string FaultLog() const;
    size_t RequestCount() const;
    // Items the last reply carried, over all its categories.
    int LastItemsSent() const;

    // The last reply that reached the client with a payload it applies, and the number of
    // the request it answered (1 for the first).
    qzsync::SyncResponseV1 LastDelivered(size_t* request) const;

    std::map<std::string, HeldObject> Objects(int category) const;
    // The last step at which a reply told the client to start the category over (0: never).
    int LastResetStep(int category) const;
    Overrides OverridesOf(int category) const;

  private:
    enum class Fault {
        kNone,
        kStatus500,
        kHtmlPage,
        kDrop,
        kDropAfterApply,
        kMalformedPayload,
        kNoAcks,
        kCategoryRetry,
        kCategoryReset,
        kRejectItems,
    };
    Fault DrawFault();
    qzsync::SyncResponseV1 Apply(const qzsync::SyncRequestV1& request, Fault fault);
    void ApplyItem(const qzsync::SyncItem& item, Fault fault, qzsync::SyncResponseV1& response);
    std::string Merged(int category, const HeldObject& held, const std::string& data);
    void Note(std::map<std::string, int>& map, const std::string& key);

    mutable std::mutex m_lock;
    std::mt19937_64 m_rng;
    int64_t m_clock;
    int m_nextGuid = 0;
    int m_nextId = 1000;
    int m_step = 0;
    bool m_faults = true;
    bool m_requireAccount = false;
    int m_lastItemsSent = 0;
    size_t m_requests = 0;
    std::vector<std::string> m_faultLog;
    std::map<int, std::map<std::string, HeldObject>> m_objects;
    std::map<int, Overrides> m_overrides;
    std::map<int, int> m_lastReset;
    qzsync::SyncResponseV1 m_lastDelivered;
    size_t m_lastDeliveredRequest = 0;
};

}  // namespace synctest
