// Progress reports of the long glue operations (archive extraction, the library upgrade and the
// note-position upgrade): a state, the result so far, a count and an index, and the caller's
// context.
#pragma once

#include "ReturnCode.h"

enum ProgressStatusEx : int {
    kProgressStatusEx_None = 0,
    kProgressStatusEx_ExtractingEntry = 2,          // current: entry index, total: entries
    kProgressStatusEx_UpgradingNotePositions = 3,   // count of notes, index of the note
    kProgressStatusEx_UpdatingSideloadedCover = 4,  // count of products, number from 1
    kProgressStatusEx_ExtractionFinished = 5,       // last entry started, entries
};

typedef void (*VeskU_ProgressCallback)(ProgressStatusEx status, ReturnCode result, int current,
                                       int total, void* context);
