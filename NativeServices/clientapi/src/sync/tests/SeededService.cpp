/*
 * Plays the service's side of a sync in memory, so that a seeded run can check the client against
 * it. Answer parses the request, draws a fault and either replies without touching the stored
 * objects or calls Apply, which settles the items sent up through ApplyItem and then gathers, per
 * category, what goes down. Each change takes a new tick of one logical clock; those ticks are
 * modification times and anchors at once. One mutex guards the state: the public methods and Apply
 * lock it, while the private helpers rely on the caller holding it. Edits and faults draw from one
 * generator, so call order decides the outcome.
 */
#include "SeededService.h"

#include <sys/time.h>

#include <algorithm>

#include "CloudSchema.h"
#include "SyncPayloads.h"

namespace synctest {

namespace {

// Objects of a category per reply: small, so that most rounds continue.
const size_t kChunk = 6;

// Widens the seconds before multiplying, so a 32-bit time_t cannot overflow; 5 s and 250000 us
// give 5250.
int64_t nowMs() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

// Puts the bytes into the envelope unchecked, so it serves broken payloads as well as good ones.
transporttest::ScriptedReply withPayload(const std::string& payload) {
    envelope::EnvelopeResponseV1 envelope;
    envelope.set_payload(payload);
    return transporttest::HttpServiceDouble::EnvelopeReply(envelope);
}

// Indexed by the numeric value of Fault, so the order here must follow the enum in the header, and
// a new fault needs a name at the same place.
const char* const kFaultNames[] = {"none",           "500",         "html",    "drop",
                                   "drop-applied",   "malformed",   "no-acks", "retry-category",
                                   "reset-category", "reject-items"};

}  // namespace

// Real time sets only the starting value of the clock. After that it moves by one per change or
// finished category, whatever time passes.
SeededService::SeededService(uint64_t seed, int64_t aheadMs)
    : m_rng(seed ^ 0x5eedf00dULL), m_clock(nowMs() + aheadMs) {}

// While faults are off, DrawFault takes no number from the generator, so switching them also
// shifts the draws that later edits get.
void SeededService::SetFaults(bool on) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_faults = on;
}

void SeededService::RequireAccount(bool on) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_requireAccount = on;
}

// The step is what overrides, resets and log lines are stamped with. It does not advance by
// itself; EditOwn sets it too.
void SeededService::SetStep(int step) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_step = step;
}

// Gives the last 12 entries: with 15 it starts at index 3. The comparison comes first because the
// size is unsigned and 5 - 12 would wrap round.
std::string SeededService::FaultLog() const {
    std::lock_guard<std::mutex> hold(m_lock);
    std::string out;
    size_t from = m_faultLog.size() > 12 ? m_faultLog.size() - 12 : 0;
    for (size_t i = from; i < m_faultLog.size(); ++i) {
        out += m_faultLog[i] + "\n";
    }
    return out;
}

size_t SeededService::RequestCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
}

// Counts what Apply put into the reply, even if that reply is then dropped. An injected fault that
// skips Apply leaves 0.
int SeededService::LastItemsSent() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_lastItemsSent;
}

// Returns a copy, so the caller can walk it without the lock. Deleted objects are still in it,
// marked by their flag.
std::map<std::string, HeldObject> SeededService::Objects(int category) const {
    std::lock_guard<std::mutex> hold(m_lock);
    auto found = m_objects.find(category);
    return found == m_objects.end() ? std::map<std::string, HeldObject>() : found->second;
}

int SeededService::LastResetStep(int category) const {
    std::lock_guard<std::mutex> hold(m_lock);
    auto found = m_lastReset.find(category);
    return found == m_lastReset.end() ? 0 : found->second;
}

Overrides SeededService::OverridesOf(int category) const {
    std::lock_guard<std::mutex> hold(m_lock);
    auto found = m_overrides.find(category);
    return found == m_overrides.end() ? Overrides() : found->second;
}

// The caller holds m_lock. A later step overwrites an earlier one, and an empty key is dropped, or
// the objects without a luid would all share one entry.
void SeededService::Note(std::map<std::string, int>& map, const std::string& key) {
    if (!key.empty()) {
        map[key] = m_step;
    }
}

// The "book-" prefix is a rule between this method and EditOwn, which cuts it off again to get the
// EAN. A repeated EAN rewrites its one entry under a new time.
void SeededService::AddBooks(const std::vector<std::string>& eans) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const std::string& ean : eans) {
        HeldObject& held = m_objects[qzsync::LIBRARYOBJECT]["book-" + ean];
        held.guid = "book-" + ean;
        BookPayload(ean, "Title " + ean, {{"Author", "", ""}, {"Common", "", ""}})
            .SerializePartialToString(&held.data);
        held.modTime = ++m_clock;
        held.unsent = true;
    }
}

void SeededService::AddObject(int category, const std::string& guid, const std::string& data) {
    std::lock_guard<std::mutex> hold(m_lock);
    HeldObject& held = m_objects[category][guid];
    held.guid = guid;
    held.data = data;
    held.modTime = ++m_clock;
    held.unsent = true;
}

// Makes up to two edits. Each draws a category, then a kind, then an object, so inserting or
// reordering a draw changes the run that a seed stands for. An edit that lands on a category with
// nothing live is spent without effect, unless it is a bookmark, which is then created.
void SeededService::EditOwn(int step) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_step = step;
    std::vector<std::string> books;
    for (const auto& book : m_objects[qzsync::LIBRARYOBJECT]) {
        // Its own books carry their EAN in the guid; one the client sent up has a guid of ours.
        if (book.first.compare(0, 5, "book-") == 0) {
            books.push_back(book.first.substr(5));
        }
    }
    int edits = static_cast<int>(m_rng() % 3);
    for (int e = 0; e < edits && !books.empty(); ++e) {
        const int categories[] = {qzsync::BOOKMARK, qzsync::ANNOTATION, qzsync::LIST,
                                  qzsync::LIBRARYOBJECT};
        int category = categories[m_rng() % 4];
        auto& objects = m_objects[category];
        // Deleted objects stay in the map so that their deletion can go down, and have to be left
        // out here, or an edit would be spent on one.
        std::vector<std::string> live;
        for (const auto& object : objects) {
            if (!object.second.deleted) {
                live.push_back(object.first);
            }
        }
        // For bookmarks 0 to 19 creates, 20 to 34 deletes and 35 to 99 changes the page. For
        // annotations and lists 0 to 34 deletes. Books are not deleted, just changed.
        int kind = static_cast<int>(m_rng() % 100);
        // The written value names its step, such as "m7" for step 7, so a differing row can be
        // traced to the edit that made it.
        std::string mark = "m" + std::to_string(step);
        if (category == qzsync::BOOKMARK && (kind < 20 || live.empty())) {
            // The counter is shared with the "c" guids that ApplyItem hands out. The next line
            // reads the number raised here, so the two must stay together.
            HeldObject& held = objects["s" + std::to_string(++m_nextGuid)];
            held.guid = "s" + std::to_string(m_nextGuid);
            BookmarkPayload(books[m_rng() % books.size()], mark)
                .SerializePartialToString(&held.data);
            held.modTime = ++m_clock;
            held.unsent = true;
            // Nothing is noted as an override: the object is new, so no user edit can have come
            // before it.
            continue;
        }
        if (live.empty()) {
            continue;
        }
        HeldObject& held = objects[live[m_rng() % live.size()]];
        if (kind < 35 && category != qzsync::LIBRARYOBJECT) {
            held.deleted = true;
        } else if (category == qzsync::BOOKMARK) {
            // Parsing and writing back changes one field and keeps the rest. The partial variants
            // accept a message whose required fields are not all set.
            qzsync::BookMarkV1 mark1;
            mark1.ParsePartialFromString(held.data);
            mark1.set_pagenumber(mark);
            mark1.SerializePartialToString(&held.data);
        } else if (category == qzsync::ANNOTATION) {
            qzsync::AnnotationV1 note;
            note.ParsePartialFromString(held.data);
            note.set_note(mark);
            note.SerializePartialToString(&held.data);
        } else if (category == qzsync::LIST) {
            community::ListSyncV1 list;
            list.ParsePartialFromString(held.data);
            list.set_name(mark);
            list.SerializePartialToString(&held.data);
        } else {
            qzsync::LibraryV2 book;
            book.ParsePartialFromString(held.data);
            // Flips the flag instead of setting it, so that each edit of a book really differs
            // from the stored state.
            book.mutable_state()->set_lendable(!book.state().lendable());
            book.SerializePartialToString(&held.data);
        }
        // The new time puts the object above the client's anchor, and makes an UPDATE based on the
        // earlier copy a conflict.
        held.modTime = ++m_clock;
        // Without this an object the client changed last would be filtered out in Apply, and the
        // edit would not go down in an ordinary round.
        held.fromClient = false;
        Note(m_overrides[category].byGuid, held.guid);
        Note(m_overrides[category].byLuid, held.luid);
    }
}

// Of 100 values, 0 to 72 mean no fault. The other 27 are shared by nine faults, three each: 73
// gives 1 + 0 = 1, kStatus500, and 99 gives 1 + 26 / 3 = 9, kRejectItems. Another enum value needs
// this split changed.
SeededService::Fault SeededService::DrawFault() {
    if (!m_faults) {
        return Fault::kNone;
    }
    int r = static_cast<int>(m_rng() % 100);
    if (r < 73) {
        return Fault::kNone;
    }
    return static_cast<Fault>(1 + (r - 73) / 3);
}

// Locks in separate blocks, because Apply takes m_lock itself and a std::mutex must not be locked
// twice by one thread.
transporttest::ScriptedReply SeededService::Answer(const envelope::EnvelopeRequestV1& envelope) {
    qzsync::SyncRequestV1 request;
    QZSchema::ParseCloudMessage(envelope.payload(), &request);
    Fault fault;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Comes before DrawFault, so a refused request is counted and logged but uses up no random
        // number.
        if (m_requireAccount && (!envelope.has_auth() || !envelope.auth().has_accountcheck() ||
                                 envelope.auth().accountcheck().token().empty())) {
            ++m_requests;
            m_faultLog.push_back("request " + std::to_string(m_requests) + " step " +
                                 std::to_string(m_step) + ": refused, nobody signed in");
            transporttest::ScriptedReply refused;
            refused.status = 401;
            refused.body = "sign in";
            return refused;
        }
        fault = DrawFault();
        ++m_requests;
        m_lastItemsSent = 0;
        m_faultLog.push_back("request " + std::to_string(m_requests) + " step " +
                             std::to_string(m_step) + ": " + kFaultNames[static_cast<int>(fault)] +
                             ", " + std::to_string(request.items_size()) + " items up");
    }
    transporttest::ScriptedReply reply;
    // The faults that return from this switch leave the objects as they were, so whatever the
    // client sent has not been taken.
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
        case Fault::kMalformedPayload:
            // The envelope around it is well formed; the client meets the error one layer further
            // in, when it parses the payload.
            return withPayload(std::string("\x0a\xff\xff\xff\xff\x0f", 6));
        default:
            break;
    }
    qzsync::SyncResponseV1 response = Apply(request, fault);
    // The service has taken the items but the client hears nothing. It may send the same ADD again
    // without a guid, which ApplyItem recognises by the luid.
    if (fault == Fault::kDropAfterApply) {
        reply.cut = transporttest::ScriptedReply::kCloseAfterHeaders;
        return reply;
    }
    // Cleared after Apply, so the objects are held here while the client gets items and anchors
    // but no word on what it sent.
    if (fault == Fault::kNoAcks) {
        response.clear_acks();
    }
    std::string payload;
    response.SerializePartialToString(&payload);
    {
        // Reached only by replies that go out whole; a dropped or broken one leaves the previous
        // record in place.
        std::lock_guard<std::mutex> hold(m_lock);
        m_lastDelivered = response;
        m_lastDeliveredRequest = m_requests;
    }
    return withPayload(payload);
}

// The pointer is written without a check and must not be null. Before the first delivery the
// result is an empty response and 0.
qzsync::SyncResponseV1 SeededService::LastDelivered(size_t* request) const {
    std::lock_guard<std::mutex> hold(m_lock);
    *request = m_lastDeliveredRequest;
    return m_lastDelivered;
}

// Returns the bytes to store for an ADD or UPDATE. The caller holds m_lock, since a list may take
// the next id. A book not held yet has no library part to keep and is stored as sent.
std::string SeededService::Merged(int category, const HeldObject& held, const std::string& data) {
    if (category == qzsync::LIBRARYOBJECT && !held.data.empty()) {
        // The client sends the state; the library part stays the service's.
        qzsync::LibraryV2 book;
        book.ParsePartialFromString(held.data);
        qzsync::LibraryV2 sent;
        sent.ParsePartialFromString(data);
        *book.mutable_state() = sent.state();
        std::string out;
        book.SerializePartialToString(&out);
        return out;
    }
    if (category == qzsync::LIST) {
        // The service numbers lists.
        community::ListSyncV1 list;
        list.ParsePartialFromString(data);
        community::ListSyncV1 before;
        before.ParsePartialFromString(held.data);
        // Overwrites whatever id the client sent. A list held before keeps its id; the first new
        // one gets 1001.
        list.set_id(before.has_id() ? before.id() : ++m_nextId);
        std::string out;
        list.SerializePartialToString(&out);
        return out;
    }
    return data;
}

// Settles one item under the caller's lock. The acknowledgement is added up front and then filled
// in by one of the exits: refused, conflict or success. An update of a deleted object takes it out
// again.
void SeededService::ApplyItem(const qzsync::SyncItem& item, Fault fault,
                              qzsync::SyncResponseV1& response) {
    int category = item.categorytype();
    auto& objects = m_objects[category];
    Overrides& overrides = m_overrides[category];
    qzsync::SyncAck* ack = response.add_acks();
    ack->set_luid(item.luid());
    ack->set_categorytype(item.categorytype());
    ack->set_action(item.action());
    // A refusal also counts as an override, under both identifiers, because the client may drop
    // the user's edit on it.
    auto refuse = [&](const char* code) {
        ack->set_status(qzsync::ERROR_STATUS);
        if (!item.guid().empty()) {
            ack->set_guid(item.guid());
        }
        ack->mutable_error()->set_errorcode(code);
        ack->mutable_error()->set_errordesc("refused");
        Note(overrides.byGuid, item.guid());
        Note(overrides.byLuid, item.luid());
    };
    std::string guid = item.guid();
    if (item.action() == qzsync::ADD) {
        // A resent ADD of an object it holds is that object.
        for (const auto& held : objects) {
            // If ADD "b1" became "c4" and the reply was lost, the resend finds "c4" here and no
            // "c5" is made. The empty check matters: the service's own objects start without a
            // luid and would match.
            if (!item.luid().empty() && held.second.luid == item.luid()) {
                guid = held.first;
            }
        }
    }
    // An object it took once is not refused later: the client would drop what it holds.
    bool taken = item.action() == qzsync::ADD && !guid.empty();
    // The draw comes last in the condition, so numbers are used only under this fault. Deletions
    // are not refused.
    if (fault == Fault::kRejectItems && item.action() != qzsync::DELETE && !taken &&
        m_rng() % 2 == 0) {
        // The tracker's table answers SI0005 by dropping the item and SI0010 by a retry, so both
        // ways out get exercised.
        refuse(m_rng() % 2 ? "SI0005" : "SI0010");
        return;
    }
    if (guid.empty() && item.action() == qzsync::ADD) {
        guid = "c" + std::to_string(++m_nextGuid);
    }
    // Looked up with find before the indexing below, which would create the unknown object that an
    // UPDATE or DELETE has to be refused for.
    auto found = objects.find(guid);
    if (item.action() != qzsync::ADD && found == objects.end()) {
        refuse("SI0005");
        return;
    }
    HeldObject& held = objects[guid];
    held.guid = guid;
    if (item.action() == qzsync::UPDATE && held.deleted) {
        // Deleted here meanwhile: the client hears of it.
        *response.add_items() = MakeItem(category, qzsync::DELETE, guid, item.luid(), nullptr);
        // The acknowledgement is still the last one, as each item adds one. The ack pointer must
        // not be used after this.
        response.mutable_acks()->RemoveLast();
        Note(overrides.byGuid, guid);
        Note(overrides.byLuid, item.luid());
        Note(overrides.byLuid, held.luid);
        return;
    }
    // Equal times pass: an UPDATE carrying 500 against a copy at 500 is applied, but once an edit
    // here made it 507 it is a conflict and the held data goes down. A DELETE is not compared.
    if (item.action() == qzsync::UPDATE && item.modtime() < held.modTime) {
        ack->set_status(qzsync::CONFLICT_STATUS);
        ack->set_guid(guid);
        qzsync::SyncItem conflict =
            MakeRawItem(category, qzsync::CONFLICT, guid, held.luid, held.data);
        conflict.set_modtime(held.modTime);
        *response.add_items() = conflict;
        Note(overrides.byGuid, guid);
        Note(overrides.byLuid, item.luid());
        Note(overrides.byLuid, held.luid);
        return;
    }
    if (item.action() == qzsync::DELETE) {
        held.deleted = true;
    } else {
        held.data = Merged(category, held, item.data());
        held.deleted = false;
        // The first luid stays, so a later item with another one does not change how a resent ADD
        // is recognised.
        if (held.luid.empty()) {
            held.luid = item.luid();
        }
    }
    // The client gets this time in the acknowledgement; an UPDATE that carries it passes the
    // conflict test until the object changes again.
    held.modTime = ++m_clock;
    held.fromClient = true;
    held.unsent = false;
    ack->set_status(qzsync::SUCCESS_STATUS);
    ack->set_guid(guid);
    ack->set_modtime(held.modTime);
}

// Items come first, so that what they change has its final time and flags before the categories
// are gathered. The lock is held throughout, so no edit falls between the two.
qzsync::SyncResponseV1 SeededService::Apply(const qzsync::SyncRequestV1& request, Fault fault) {
    std::lock_guard<std::mutex> hold(m_lock);
    qzsync::SyncResponseV1 response;
    for (const qzsync::SyncItem& item : request.items()) {
        ApplyItem(item, fault, response);
    }
    bool first = true;
    for (const qzsync::SyncCategory& category : request.category()) {
        int type = category.categorytype();
        // A continuation pass of a client starting over goes on from where the last one ended.
        bool continues = category.has_continuationrequired() && category.continuationrequired();
        // An initial pass starts from 0 and gets everything held; its continuation must use the
        // sent anchor, or the first chunk would repeat for ever.
        int64_t anchor = category.initialsync() && !continues ? 0 : category.lastanchor();
        std::vector<HeldObject*> changed;
        for (auto& object : m_objects[type]) {
            // A client starting over holds nothing: its own objects go down too.
            if (object.second.modTime > anchor &&
                (!object.second.fromClient || category.initialsync())) {
                changed.push_back(&object.second);
            }
        }
        // The map is in guid order. Since the last time in a chunk becomes the anchor, an unsorted
        // cut would skip objects with a lower time for good.
        std::sort(changed.begin(), changed.end(),
                  [](const HeldObject* a, const HeldObject* b) { return a->modTime < b->modTime; });
        // With times 11 to 17 above anchor 10, the first reply carries 11 to 16 with anchor 16,
        // and the next one carries 17. Exactly six need no continuation.
        bool more = changed.size() > kChunk;
        if (more) {
            changed.resize(kChunk);
        }
        for (HeldObject* held : changed) {
            // Deletion wins over unsent, so an object made and deleted between two rounds goes
            // down as a DELETE.
            int action =
                held->deleted ? qzsync::DELETE : (held->unsent ? qzsync::ADD : qzsync::UPDATE);
            qzsync::SyncItem item = MakeRawItem(type, action, held->guid, held->luid,
                                                held->deleted ? std::string() : held->data);
            item.set_modtime(held->modTime);
            *response.add_items() = item;
            // Cleared when the reply is built, not when it arrives. After a dropped reply the
            // object goes down as an UPDATE.
            held->unsent = false;
            ++m_lastItemsSent;
        }
        qzsync::SyncCategory* answered = response.add_category();
        answered->set_categorytype(category.categorytype());
        // A finished category gets a new tick, above every time given out so far, so nothing
        // already sent qualifies again.
        answered->set_lastanchor(more ? changed.back()->modTime : ++m_clock);
        if (more) {
            answered->set_continuationrequired(true);
        }
        if (first && fault == Fault::kCategoryReset) {
            m_lastReset[type] = m_step;
        }
        // The error goes on the first category alone, beside its items and anchor, so the client
        // has to handle both in one answer.
        if (first && (fault == Fault::kCategoryRetry || fault == Fault::kCategoryReset)) {
            qzsync::SyncError* error = answered->mutable_error();
            error->set_errorcode(fault == Fault::kCategoryRetry ? "SI0010" : "SI0029");
            error->set_errordesc("category error");
        }
        first = false;
    }
    return response;
}

}  // namespace synctest
