// One sync round: the local changes go up with the "sync" command, the reply is applied, and
// the exchange repeats while the service asks to continue. A round either completes, and its
// anchors become the committed ones, or fails and commits nothing of the service's state.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>

#include "Client.h"
#include "CloudSchema.h"
#include "Librarian.h"
#include "Logger.h"
#include "SyncErrorTracker.h"
#include "SyncService.h"
#include "TimeService.h"
#include "sync/sync.pb.h"

namespace QZInternal {

namespace {
typedef Librarian::LibrarianAutoLockAndTransaction StoreGuard;
}  // namespace

// Counted on the wire: a reply of many tiny items costs far more in memory than its bytes.
std::string SyncService::ReplyPastLimits(const std::string& reply) {
    const ReplyLimits limits = GetReplyLimits();
    // The INT_MAX bound holds whatever maxBytes is set to, because the stream below takes its
    // length as an int and the cast would overflow on a larger reply.
    if (reply.size() > std::min<std::uint64_t>(limits.maxBytes, INT_MAX)) {
        return QZUtil::format("%zu bytes, more than %llu", reply.size(),
                              static_cast<unsigned long long>(limits.maxBytes));
    }
    using google::protobuf::internal::WireFormatLite;
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(reply.data()),
                                              static_cast<int>(reply.size()));
    std::uint64_t entries = 0;
    // Walks only the top-level fields without building any message. ReadTag gives 0 at the end of
    // the bytes and also on an invalid tag, so a malformed reply ends the count early and is left
    // for the parse in RunRound to refuse.
    for (std::uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
        const int field = WireFormatLite::GetTagFieldNumber(tag);
        // The increment comes last in the condition, so a field of another number or wire type
        // costs nothing. With maxEntries at 3, the third entry passes and the fourth refuses the
        // reply.
        if ((field == 1 || field == 2 || field == 3) &&
            WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED &&
            ++entries > limits.maxEntries) {
            return QZUtil::format("more than %llu categories, acknowledgements and items",
                                  static_cast<unsigned long long>(limits.maxEntries));
        }
        if (!WireFormatLite::SkipField(&in, tag)) {
            break;
        }
    }
    return std::string();
}

// Runs one round from start to end under m_roundLock. CompleteRound is reached only when RunRound
// succeeds; each earlier return leaves m_committedAnchors untouched, so the next round starts
// again from the same anchors.
ReturnCode SyncService::Synchronize(const QZClient::CallbackBase& callback, unsigned int categories,
                                    long) {
    // The sync thread and a full sync on its caller's thread never run a round together.
    std::lock_guard<std::mutex> oneRound(m_roundLock);
    // Tested after the lock is taken, since the service may have stopped while this caller waited
    // for another round to end.
    if (!IsRunning() || !m_errorTracker) {
        ReturnCode stopped(kReturnCode_PendingOperationException, __FILE__, __LINE__);
        stopped.m_info = "the sync service has shut down";
        return stopped;
    }
    if (!QZClient::Client::GetClient().IsNetworkActive()) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Info,
               "sync not started due to NetworkStopEvent being set");
        ReturnCode stopped(kReturnCode_DownloadCanceled, __FILE__, __LINE__);
        stopped.m_info = "NetworkStopEvent was set";
        return stopped;
    }
    QZClient::TimeService::GetInstance()->Pulse();
    {
        // The inner block ends the guard before RunRound starts, so this lock is not held across
        // the network exchange.
        StoreGuard store(true, true);
        store.getLib().commit(true);
    }
    try {
        ReturnCode result = RunRound(callback, categories);
        if (result.failed()) {
            return result;
        }
    } catch (const std::exception& thrown) {
        QZ_LOG("Sync", QZUtil::kLogLevel_Error, "Sync threw an exception: %s", thrown.what());
        m_errorTracker->SetResetForAll();
        return ReturnCode(kReturnCode_GenericErrorException, __FILE__, __LINE__);
    }
    // A round with nothing to synchronise comes here too. Its first pass had already copied the
    // committed anchors into the working ones, so completing it stores the same values again.
    CompleteRound();
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

// Both continuation and mask are inputs of the build and outputs of HandleServerResponse. If
// annotations and lists go up and the reply asks to continue lists alone, the second pass
// announces just the list category, with its working anchor and no items.
ReturnCode SyncService::RunRound(const QZClient::CallbackBase& callback, unsigned int categories) {
    bool continuation = false;
    unsigned int mask = categories;
    unsigned int continuations = 0;
    for (;;) {
        qzsync::SyncRequestV1 request;
        ReturnCode built = BuildSyncRequest(mask, request, continuation, -1);
        if (built == kReturnCode_NothingToSynchronize) {
            QZ_LOG("Sync", QZUtil::kLogLevel_Warn, "No categories to sync, aborting sync request.");
            return ReturnCode(kReturnCode_OK, std::string(), -1);
        }
        if (built.failed()) {
            QZ_LOG("Sync", QZUtil::kLogLevel_Error, "problems building SyncRequest");
            return built;
        }
        request.set_chunksize(5000);
        QZ_LOG("Sync", QZUtil::kLogLevel_Info, "sending Sync request to server, SyncRequestV1: %s",
               Describe(request).c_str());
        std::string payload;
        // The partial form serialises even when a required field is unset, where the plain call
        // would treat that as an error.
        request.SerializePartialToString(&payload);
        std::string reply;
        ReturnCode sent = QZClient::Client::GetClient().SendToCloud("sync", 3, payload, reply,
                                                                    false, false, callback);
        if (sent.failed()) {
            QZ_LOG("Sync", QZUtil::kLogLevel_Error, "problems sending Sync request to the server");
            return sent;
        }
        const std::string pastLimits = ReplyPastLimits(reply);
        if (!pastLimits.empty()) {
            QZ_LOG("Sync", QZUtil::kLogLevel_Error, "Sync response refused: %s",
                   pastLimits.c_str());
        }
        qzsync::SyncResponseV1 response;
        std::string missing;
        // The order matters: a reply past the limits is never parsed, which leaves missing empty
        // and sends it into the refusal below. A reply that parses except for absent required
        // fields fills missing and is still applied.
        bool whole = !reply.empty() && pastLimits.empty() &&
                     QZSchema::ParseCloudMessage(reply, &response, &missing);
        if (reply.empty() || (!whole && missing.empty())) {
            // Empty, or bytes that are no message: nothing of it is applied.
            QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                   "didn't get a usable Sync response from the Cloud");
            ReturnCode unusable(kReturnCode_IllegalArgumentException, __FILE__, __LINE__);
            unusable.m_info = reply.empty() ? "empty Sync response" : "malformed Sync response";
            return unusable;
        }
        if (!whole) {
            QZ_LOG("Sync", QZUtil::kLogLevel_Warn, "Sync response lacks required fields: %s",
                   missing.c_str());
        }
        ReturnCode handled = HandleServerResponse(response, continuation, mask);
        if (handled.failed()) {
            QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                   "problems handling Sync response from the server");
            handled.Log("Sync", QZUtil::kLogLevel_Error);
            return handled;
        }
        if (!continuation) {
            return handled;
        }
        // The first request is not counted. With a limit of 2, three requests can go out, and a
        // third reply that still asks to continue ends the round as a success.
        if (++continuations > ContinuationPassLimit()) {
            // A service that never stops asking must not hold the round forever; what was
            // applied stays, and the next round goes on from the anchors it reached.
            QZ_LOG("Sync", QZUtil::kLogLevel_Error,
                   "giving up after %u continuation passes, completing the sync round",
                   ContinuationPassLimit());
            return handled;
        }
    }
}

void SyncService::CompleteRound() {
    m_errorTracker->Finalize();
    // Equal stamps tell the next BuildSyncRequest that this round finished, so it takes a new
    // stamp instead of reporting a restart.
    m_lastCompletedRequestStamp = m_requestStamp;
    {
        StoreGuard store(true, true);
        Librarian& lib = store;
        // Pending user edits keep their stamps; then the rows sent and not acknowledged count as
        // changed from this round's second on, so they go up again.
        lib.commit(true);
        for (const auto& sent : m_sentRows) {
            // Passes over rows an acknowledgement settled and rows that are gone, such as those
            // removed when their deletion was acknowledged.
            if (m_settledRows.count(sent) || !lib[sent.first].hasRow(sent.second)) {
                continue;
            }
            DBRow& row = lib[sent.first][sent.second];
            // Stamps only move forward. With m_roundSecond at 1000, a row the merge stamped 999 is
            // raised to 1000, while one the user edited at 1003 keeps its stamp.
            if (row.getModified() < m_roundSecond) {
                row.setModified(static_cast<long>(m_roundSecond));
            }
        }
        // Anchors and row stamps go into the same commit below, so that stored anchors do not move
        // ahead of the rows still owed to the service.
        m_committedAnchors = m_workingAnchors;
        DBTable& internal = lib["qz_internal"];
        for (const auto& entry : m_committedAnchors) {
            const std::string& table = TableName(entry.first);
            internal[kAnchorRowPrefix + table]["value"] = std::to_string(entry.second.anchor);
            internal[kChangesFromRowPrefix + table]["value"] =
                std::to_string(entry.second.changesFrom);
        }
        // False stores the rows without stamping them anew, which keeps the values set above. A
        // failed save is only logged: the anchors in memory have already advanced and the round
        // still completes.
        ReturnCode saved = lib.commit(false);
        if (saved.failed()) {
            saved.m_info = "attempting to store the sync anchors";
            saved.Log("Sync", QZUtil::kLogLevel_Error);
        }
    }
    m_sentRows.clear();
    m_settledRows.clear();
    m_participationMask = 0;
    SetState(QZClient::SYNCSTATE_READY);
}

}  // namespace QZInternal
