// Objects as the cloud service sends them down: sync items around the payloads of each
// category, for the merge tests, the seeded run and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "community/CommunityList.pb.h"
#include "sync/sync.pb.h"
#include "sync/sync2.pb.h"

namespace synctest {

// An item of the category and action; empty texts and a null payload are left absent.
qzsync::SyncItem MakeItem(int category, int action, const std::string& guid,
                          const std::string& luid, const google::protobuf::Message* payload,
                          int64_t modTime = 0);
// The same with raw bytes as data.
qzsync::SyncItem MakeRawItem(int category, int action, const std::string& guid,
                             const std::string& luid, const std::string& data);

// The item as the wire brings values this schema does not know: a category or action number
// outside its enum (-1: kept as it is) is parsed into the unknown fields.
qzsync::SyncItem WithWireValues(const qzsync::SyncItem& item, int category, int action);

qzsync::BookMarkV1 BookmarkPayload(const std::string& ean, const std::string& page);
// A note with its position record.
qzsync::AnnotationV1 NotePayload(const std::string& ean, const std::string& note,
                                 const std::string& start);
qzsync::ReadPositionV1 PositionPayload(int64_t id, const std::string& ean,
                                       const std::string& offset);

struct Author {
    std::string last;
    std::string first;
    std::string role;
};
// A book the user owns: the state and, with withItem, the library item with its product
// record (titles, contributors, an image pair).
qzsync::LibraryV2 BookPayload(const std::string& ean, const std::string& title,
                              const std::vector<Author>& authors, bool withItem = true);
// A list of the category with entries for the EANs.
community::ListSyncV1 ListPayload(int64_t id, const std::string& name, int category,
                                  const std::vector<std::string>& eans);

// Pointers to the items, in order, as the merge takes them.
std::vector<const qzsync::SyncItem*> Pointers(const std::vector<qzsync::SyncItem>& items);

}  // namespace synctest
