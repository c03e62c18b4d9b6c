// The state of a library entry ("LibraryItemStateV2"): status, lending, download and version
// facts; the lend party record hangs below it under "info".
#pragma once

#include "DisplayStatus.h"
#include "LendPartyInfo.h"
#include "LibraryParams.h"

namespace QZClient {

class LibraryItemState : public UniqueObject {
  public:
    explicit LibraryItemState(const std::string& id) : UniqueObject(id) {
        setTableName(ObjectTypes::LibraryItemState);
    }

    // The lend party record, made and linked when missing.
    LendPartyInfo info() const;
    DisplayStatus getStatus() const {
        return static_cast<DisplayStatus>(getValue(LibraryItemStateParams::status).getInt());
    }
};

}  // namespace QZClient
