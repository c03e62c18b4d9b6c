/*
 * Plays the server side of sync in memory: a request is parsed, logged, matched with the next
 * queued fault, and then either refused or applied to the stored objects and answered. One logical
 * clock stamps both objects and category anchors, so later changes carry higher numbers. A single
 * mutex guards the clock, faults, continuations, request log and objects, since tests may inspect
 * them while requests are being answered. The two callbacks run outside that mutex and are read
 * without it, so set them before requests arrive.
 */
#include "SyncModel.h"

#include <sys/time.h>

#include "CloudSchema.h"

namespace synctest {

namespace {

int64_t nowMs() {
    timeval now{};
    gettimeofday(&now, nullptr);
    // Widening the seconds before multiplying keeps the product in 64 bits even where time_t is
    // narrower; 1 s and 2500 us give 1002.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

transporttest::ScriptedReply withPayload(const std::string& payload) {
    envelope::EnvelopeResponseV1 envelope;
    envelope.set_payload(payload);
    return transporttest::HttpServiceDouble::EnvelopeReply(envelope);
}

}  // namespace

// The machine's time is read only here; afterwards the clock moves by increments in Apply, not
// with real time.
SyncModel::SyncModel(int64_t aheadMs) : m_clock(nowMs() + aheadMs) {}

void SyncModel::QueueFault(Fault fault) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_faults.push_back(fault);
}

void SyncModel::AskContinuation(int categoryType, int times) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Replaces any count still left for the category rather than adding to it.
    m_continuations[categoryType] = times;
}

std::vector<qzsync::SyncRequestV1> SyncModel::Requests() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
}

size_t SyncModel::RequestCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests.size();
}

std::map<std::string, StoredObject> SyncModel::Objects(int categoryType) const {
    std::lock_guard<std::mutex> hold(m_lock);
    // Uses find because operator[] would insert an entry, which a const method cannot do; an
    // unknown category yields an empty map.
    auto found = m_objects.find(categoryType);
    return found == m_objects.end() ? std::map<std::string, StoredObject>() : found->second;
}

int64_t SyncModel::Clock() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_clock;
}

transporttest::ScriptedReply SyncModel::Answer(const envelope::EnvelopeRequestV1& envelope) {
    qzsync::SyncRequestV1 request;
    QZSchema::ParseCloudMessage(envelope.payload(), &request);
    Fault fault = Fault::kNone;
    {
        // The request is logged and its fault taken in one locked step, so concurrent requests
        // take faults in the order they are logged. The lock ends before the callback, which may
        // therefore block or call the accessors, and finds this request already counted.
        std::lock_guard<std::mutex> hold(m_lock);
        m_requests.push_back(request);
        if (!m_faults.empty()) {
            fault = m_faults.front();
            m_faults.pop_front();
        }
    }
    if (onRequest) {
        onRequest(request);
    }
    transporttest::ScriptedReply reply;
    // Cases that return here leave objects, clock and continuation counts untouched. The faults
    // that still need the request applied reach the default branch.
    switch (fault) {
        case Fault::kStatus500:
            reply.status = 500;
            reply.body = "internal error";
            return reply;
        case Fault::kHtmlPage:
            reply.headers.emplace_back("Content-Type", "text/html");
            reply.body = "<!DOCTYPE html><html><body>Sign in to the network</body></html>";
            return reply;
        case Fault::kDrop:
            reply.cut = transporttest::ScriptedReply::kCloseAfterHeaders;
            return reply;
        case Fault::kEmptyPayload:
            return transporttest::HttpServiceDouble::EnvelopeReply(envelope::EnvelopeResponseV1());
        case Fault::kMalformedPayload:
            return withPayload(std::string("\x0a\xff\xff\xff\xff\x0f", 6));
        default:
            break;
    }
    // Must be called without holding the lock, because Apply takes the same non-recursive mutex.
    qzsync::SyncResponseV1 response = Apply(request);
    // The changes stay stored although no reply body is delivered, so a client that resends meets
    // objects the model already has. editReply is not called on this path.
    if (fault == Fault::kDropAfterApply) {
        reply.cut = transporttest::ScriptedReply::kCloseAfterHeaders;
        return reply;
    }
    if (fault == Fault::kNoAcks) {
        response.clear_acks();
    }
    if (editReply) {
        editReply(request, response);
    }
    std::string payload;
    // Partial serialization lets editReply leave required fields unset and still have the reply
    // sent.
    response.SerializePartialToString(&payload);
    return withPayload(payload);
}

qzsync::SyncResponseV1 SyncModel::Apply(const qzsync::SyncRequestV1& request) {
    std::lock_guard<std::mutex> hold(m_lock);
    qzsync::SyncResponseV1 response;
    for (const qzsync::SyncItem& item : request.items()) {
        // Each item takes its own tick. From a clock of 1000, two items get 1001 and 1002, and one
        // category listed in the same request then gets anchor 1003, above both.
        int64_t now = ++m_clock;
        auto& objects = m_objects[item.categorytype()];
        qzsync::SyncAck* ack = response.add_acks();
        ack->set_luid(item.luid());
        ack->set_categorytype(item.categorytype());
        ack->set_action(item.action());
        std::string guid = item.guid();
        // Matching by luid within the category overrides the guid in the item, so a retry after a
        // lost reply updates the object instead of duplicating it. Deleted entries match too, and
        // the ADD revives them.
        if (item.action() == qzsync::ADD) {
            // A resent ADD of an object the model holds is that object.
            for (const auto& held : objects) {
                if (held.second.luid == item.luid()) {
                    guid = held.first;
                }
            }
            if (guid.empty()) {
                // The counter is shared by all categories, so generated guids do not repeat across
                // them; the first is "g1".
                guid = "g" + std::to_string(++m_nextGuid);
            }
        }
        StoredObject& object = objects[guid];
        object.guid = guid;
        object.luid = item.luid();
        object.modTime = now;
        object.data = item.data();
        // A DELETE keeps the entry as a marker, with its data replaced by the item's, so tests can
        // still find it by guid.
        object.deleted = item.action() == qzsync::DELETE;
        ack->set_guid(guid);
        ack->set_modtime(now);
        ack->set_status(qzsync::SUCCESS_STATUS);
    }
    for (const qzsync::SyncCategory& category : request.category()) {
        qzsync::SyncCategory* answered = response.add_category();
        answered->set_categorytype(category.categorytype());
        answered->set_lastanchor(++m_clock);
        // A category without a scripted count starts at 0 here and asks for nothing. With a count
        // of 2, two answers request continuation and the third does not.
        int& more = m_continuations[category.categorytype()];
        if (more > 0) {
            --more;
            answered->set_continuationrequired(true);
        }
    }
    return response;
}

}  // namespace synctest
