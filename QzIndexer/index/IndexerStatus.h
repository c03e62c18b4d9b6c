// The indexer's progress values, reported to the reader application with a parameter.
#pragma once

enum IndexerStatus {
    kIndexerStatus_IndexingStarted = 1,     // a run began (no parameter)
    kIndexerStatus_IndexingFinished = 2,    // the run ended (no parameter)
    kIndexerStatus_IndexingEan = 3,         // the index build of a book began (its EAN)
    kIndexerStatus_IndexingEanDone = 4,     // that build ended with an index file
    kIndexerStatus_KilledForMemoryUse = 5,  // stopped by force for its memory use (the host)
    kIndexerStatus_KilledForHang = 6,       // stopped by force because it hung (the host)
    kIndexerStatus_ThumbnailsStarted = 7,   // page thumbnails of a book began
    kIndexerStatus_ThumbnailsDone = 8,      // all its thumbnails exist
    kIndexerStatus_ExtrasStarted = 9,       // the extras cache of a book began
    kIndexerStatus_ExtrasDone = 10,         // the extras step of that book ended
};
