// A recording stand-in for the synchronisation's merge of server items and its identifiers,
// for the library's tests of the lending calls and the product details. Each merged item
// becomes one row of "StandInMerged" in the librarian's sync-side cache, named by its luid
// (else its guid); identifiers: a store product its EAN, a contributor its names and role, a
// node whose identifier is set keeps it, any other a fresh one.
#pragma once

#include <string>
#include <vector>

namespace standin {

struct MergedItem {
    std::string luid;
    std::string guid;
    int category = 0;
    int action = 0;
};

// Resets the records.
void ResetMerge();
// The items of each HandleSyncItems call, in order.
std::vector<std::vector<MergedItem>> MergeCalls();
// The names of the roots AddUids was given.
std::vector<std::string> UidCalls();

}  // namespace standin
