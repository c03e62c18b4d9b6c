// What the application services call of the reader glue's last part: the one-time
// note-position upgrade. Its library defines it; until it is part of a program, the program
// supplies its own (the tests do).
#pragma once

#include "VeskU_Progress.h"

// Gives the notes of older versions their position data, once per user; reports state 3.
void UpgradeNotePositionData(VeskU_ProgressCallback callback, void* context);
