// A model of the cloud service's "sync" command for the loopback service double: it keeps the
// objects it was sent per category, hands out server identifiers and anchors from a logical
// clock (ahead of this machine's by default), acknowledges what it applies and answers
// continuation. Tests script faults per request and may rewrite each reply.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "HttpServiceDouble.h"
#include "sync/sync.pb.h"

namespace synctest {

enum class Fault {
    kNone,
    kStatus500,
    kHtmlPage,        // a 200 carrying an HTML page
    kDrop,            // connection cut after the headers; the model applied nothing
    kDropAfterApply,  // the model applies the request, then the connection is cut
    kEmptyPayload,    // an envelope without payload
    kMalformedPayload,
    kNoAcks,  // the reply leaves out every acknowledgement
};

struct StoredObject {
    std::string guid;
    std::string luid;
    int64_t modTime = 0;
    std::string data;
    bool deleted = false;
};

class SyncModel {
  public:
    // The model's clock starts this far ahead of this machine's, in milliseconds.
    explicit SyncModel(int64_t aheadMs = 6LL * 3600 * 1000);

    // The double's handler for "sync".
    transporttest::ScriptedReply Answer(const envelope::EnvelopeRequestV1& envelope);

    // Faults for the next requests, one each, in turn.
    void QueueFault(Fault fault);
    // The next n replies for the category ask for continuation.
    void AskContinuation(int categoryType, int times);
    // Called with each parsed request before it is answered (may block to hold the request).
    std::function<void(const qzsync::SyncRequestV1&)> onRequest;
    // May change each reply before it goes out.
    std::function<void(const qzsync::SyncRequestV1&, qzsync::SyncResponseV1&)> editReply;

    std::vector<qzsync::SyncRequestV1> Requests() const;
    size_t RequestCount() const;
    // The objects of a category by guid.
    std::map<std::string, StoredObject> Objects(int categoryType) const;
    int64_t Clock() const;

  private:
    qzsync::SyncResponseV1 Apply(const qzsync::SyncRequestV1& request);

    mutable std::mutex m_lock;
    int64_t m_clock;
    int m_nextGuid = 0;
    std::deque<Fault> m_faults;
    std::map<int, int> m_continuations;
    std::vector<qzsync::SyncRequestV1> m_requests;
    std::map<int, std::map<std::string, StoredObject>> m_objects;
};

}  // namespace synctest
