// The one-time step that gives the notes of older versions their position-data strings: each
// note's book is opened off-screen, its two location strings become page positions, and the
// page and chapter names at its start are looked up.
#pragma once

#include "VeskU_Progress.h"

// Runs once per user when given a callback (the key "notesPositionDataUpgraded2" then holds
// 1), every time without one; nothing while no one is signed in. Reports state 3, the number
// of notes and the note's index, for every note.
void UpgradeNotePositionData(VeskU_ProgressCallback callback, void* context);
