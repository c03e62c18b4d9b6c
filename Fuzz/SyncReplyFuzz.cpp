// A "sync" reply of any bytes through what the sync round does with one: the bounds on its
// entries and bytes, the parse, and the handling that merges it into a real store file.
#include <cstdint>
#include <string>

#include "CloudSchema.h"
#include "FuzzSupport.h"
#include "Librarian.h"
#include "SyncService.h"
#include "sync/sync.pb.h"

namespace {

// Items alternate between ADD and DELETE, beginning with ADD, so three items give ADD, DELETE,
// ADD. The one acknowledgement carries the ids of item 0.
std::string reply(int category, int items, const std::string& data) {
    qzsync::SyncResponseV1 response;
    qzsync::SyncCategory* added = response.add_category();
    added->set_categorytype(static_cast<qzsync::SyncCategoryType>(category));
    added->set_lastanchor(1234);
    for (int i = 0; i < items; ++i) {
        qzsync::SyncItem* item = response.add_items();
        item->set_guid("g" + std::to_string(i));
        item->set_luid("l" + std::to_string(i));
        item->set_modtime(1000 + i);
        item->set_categorytype(static_cast<qzsync::SyncCategoryType>(category));
        item->set_action(i % 2 ? qzsync::DELETE : qzsync::ADD);
        item->set_data(data);
    }
    qzsync::SyncAck* ack = response.add_acks();
    ack->set_luid("l0");
    ack->set_guid("g0");
    std::string bytes;
    // The partial form also writes a message whose required fields are not all set.
    response.SerializePartialToString(&bytes);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (getenv("QZ_FUZZ_SEEDS")) {
        // The data of the notes seed is split into two literals because a and b are hex digits and
        // would otherwise join the \x02 escape. The lengths are given so that no closing zero byte
        // is added.
        qzfuzz::WriteSeedsIfAsked({
            {"notes", reply(qzsync::ANNOTATION, 3,
                            std::string("\x0a\x02"
                                        "ab",
                                        4))},
            {"bookmarks", reply(qzsync::BOOKMARK, 2, std::string())},
            {"list", reply(qzsync::LIST, 1, std::string("\x08\x01", 2))},
        });
    }
    QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
    // The store is opened once and is not reset between inputs, so what one reply merges is there
    // when the next is handled.
    if (lib->init(qzfuzz::ScratchDir() + "/store.db") != kReturnCode_OK)
        qzfuzz::Fail("cannot open the store");
    lib->release();
    QZInternal::SyncService::Start();
    QZInternal::SyncService::ReplyLimits limits;
    // LLVMFuzzerTestOneInput repeats this 500 as a literal; change both together.
    limits.maxEntries = 500;
    limits.maxBytes = 1 << 20;
    QZInternal::SyncService::SetReplyLimits(limits);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The bounds are checked on the raw bytes, before a message is built from them. A non-empty
    // answer means the reply is refused.
    if (!QZInternal::SyncService::ReplyPastLimits(bytes).empty())
        return 0;
    qzsync::SyncResponseV1 response;
    std::string missing;
    // A failed parse that names something missing still goes on to the handling; only a failure
    // with nothing named stops here.
    if (!QZSchema::ParseCloudMessage(bytes, &response, &missing) && missing.empty())
        return 0;
    // Items, acknowledgements and categories count together. This recount on the parsed message
    // checks the one made on the raw bytes.
    if (response.items_size() + response.acks_size() + response.category_size() > 500)
        qzfuzz::Fail("a reply past the entry bound was let through");
    bool continuation = false;
    unsigned int mask = 0;
    QZInternal::SyncService::GetInstance()->HandleServerResponse(response, continuation, mask);
    return 0;
}
