// Archiving and unarchiving a product: its state's "status" and the local request state that
// the synchronisation moves on once the service has seen the change.
#include "ArchivingState.h"
#include "Client.h"
#include "Librarian.h"
#include "Product.h"

namespace QZClient {

namespace {

// Writes the status and moves the request state; true when the product is sideloaded. The
// lock spans the read and the write of the request state, so that no acknowledgement of the
// sync thread falls between them.
bool requestArchiving(Product& product, DisplayStatus status, int (*next)(int)) {
    QZInternal::Librarian::LibrarianAutoLockAndTransaction guard(true, false);
    LibraryItemState state = product.state();
    state[LibraryItemStateParams::status] = static_cast<int>(status);
    QZValue request = state[LibraryItemStateParams::qz_archivingState];
    int before = request.getInt();
    int after = next(before);
    if (after != before) {
        request = after;
    }
    return product.item().getIsSideloaded();
}

int afterArchive(int state) {
    switch (state) {
        case ARCHIVING_UNARCHIVE_REQUESTED:
            return ARCHIVING_NONE;  // an unarchive the service has not seen is cancelled
        case ARCHIVING_NONE:
        case ARCHIVING_UNARCHIVED:
            return ARCHIVING_ARCHIVE_REQUESTED;
        default:
            return state;
    }
}

int afterUnarchive(int state) {
    switch (state) {
        case ARCHIVING_ARCHIVE_REQUESTED:
            return ARCHIVING_NONE;  // an archive the service has not seen is cancelled
        case ARCHIVING_NONE:
        case ARCHIVING_ARCHIVED:
            return ARCHIVING_UNARCHIVE_REQUESTED;
        default:
            return state;
    }
}

ReturnCode archiving(Product& product, DisplayStatus status, int (*next)(int)) {
    if (!requestArchiving(product, status, next)) {
        Client::GetClient().AddPendingCategoryToSync(DS_LIBRARYOBJECT);
    }
    return ReturnCode(kReturnCode_OK, std::string(), -1);
}

}  // namespace

ReturnCode Product::Archive() {
    return archiving(*this, DISPLAY_ARCHIVED, afterArchive);
}

ReturnCode Product::Unarchive() {
    return archiving(*this, DISPLAY_ACTIVE, afterUnarchive);
}

}  // namespace QZClient
