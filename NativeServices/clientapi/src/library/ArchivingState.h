// Whether a local archive or unarchive still waits for the service's confirmation: the item
// state's "qz_archivingState", never sent to the service. The synchronisation moves 1 to 2 and
// 3 to 4 when the service acknowledges the item.
#pragma once

namespace QZClient {

enum ArchivingState {
    ARCHIVING_NONE = 0,
    ARCHIVING_ARCHIVE_REQUESTED = 1,
    ARCHIVING_ARCHIVED = 2,
    ARCHIVING_UNARCHIVE_REQUESTED = 3,
    ARCHIVING_UNARCHIVED = 4,
};

}  // namespace QZClient
