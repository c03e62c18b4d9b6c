// The indexing driver: one run over the reader's library (the books of its open tabs first,
// then the downloaded books by last reading), writing for each book its extras cache, its page
// images and its index, each installed only by renaming a complete file.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace QzIndexer {

class IndexingStack;

// One whole run; returns when it is over or was stopped.
void IndexLockerContent();
// Asks a run to stop at its next test; returns at once. Any thread.
void ShutdownIndexing();

// What a process that does books for a runner calls: the writer set up on the stack (its
// opener and the status reports), then the tasks of each book. The tasks of one book return
// whether they installed a new index file; skipped gets the book when it was left for a
// leftover marker.
void PrepareBookTasks(IndexingStack& stack);
bool RunBookTasks(const std::string& ean, bool force, std::vector<std::string>* skipped);
// Part of a book's tasks, so that a book's page images and its other tasks can go side by
// side in two processes: its page images only, or all its tasks but those (its extras cache
// and index, written as by RunBookTasks). Returns as RunBookTasks does (false for the page
// images).
enum class BookTasks { PageImagesOnly, AllButPageImages };
bool RunSomeBookTasks(const std::string& ean, BookTasks tasks, std::vector<std::string>* skipped);
// Asked, in the thread of a book's tasks, before a book's index is put in place: false leaves
// it out, as a kill there would (the book's in-progress marker stays) unless the run was
// stopped meanwhile, so that a book whose page images are made elsewhere gets its index only
// once they are. None (null) by default.
void SetIndexInstallGate(std::function<bool(const std::string& ean)> gate);

struct LibraryProductEntry;
// The order in which books side by side are started: the books never read, which the reader
// ranks alike, largest first, after the others, so that a run does not end with one large
// book alone; the others keep their order.
void OrderForBooksSideBySide(std::vector<LibraryProductEntry>& products);

// Where a run is: the book and its task ("extras", "thumbnails" or "index") with how far the
// task has come (pages done of the book's pages; 0 of 0 when the task cannot tell). An empty
// EAN between books. Any thread.
struct WorkProgress {
    std::string ean;
    std::string task;
    double done = 0;
    double of = 0;
};
WorkProgress CurrentWork();

}  // namespace QzIndexer
