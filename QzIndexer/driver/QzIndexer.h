// The indexing driver: one run over the reader's library (the books of its open tabs first,
// then the downloaded books by last reading), writing for each book its extras cache, its page
// images and its index, each installed only by renaming a complete file.
#pragma once

namespace QzIndexer {

// One whole run; returns when it is over or was stopped.
void IndexLockerContent();
// Asks a run to stop at its next test; returns at once. Any thread.
void ShutdownIndexing();

}  // namespace QzIndexer
