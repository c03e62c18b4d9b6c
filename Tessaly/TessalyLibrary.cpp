// The commands over the reader's library: the reader side of the native stack started, the
// command run, the stack shut down. Only `index` hands the library to its indexer; the others
// leave the library's indexer and its run alone.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "LibraryBooks.h"
#include "TessalyApp.h"
#include "TessalyIndex.h"
#include "TessalyRead.h"
#include "TessalySearch.h"
#include "VeskP_Log.h"
#include "VeskP_Paths.h"
#include "VeskP_Settings.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
#include "VeskU_IndexerControl.h"
#include "VeskU_Startup.h"

namespace Tessaly {

namespace {

class ReaderStack {
  public:
    ReaderStack() = default;
    ~ReaderStack() {
        if (m_started)
            VeskU_ShutdownExternalComponents(false, false);
    }
    ReaderStack(const ReaderStack&) = delete;
    ReaderStack& operator=(const ReaderStack&) = delete;

    // existing: a library that has no database yet is not made.
    bool start(bool existing) {
        const std::string path = VeskU_GetApplicationDataFolderPath(true) + "/" + g_strDatabaseName;
        struct stat st;
        if (existing && ::stat(path.c_str(), &st) != 0) {
            std::fprintf(stderr, "tessaly: the library has no book (tessaly index BOOK...)\n");
            return false;
        }
        // The system-log lines (the indexer's books as they start, lookups) go to the reader's
        // log: the terminal is for what the user asked.
        VeskP_SetSystemLogFile(
            VeskP_PathAppendComponent(VeskU_GetLogsFolderPath(), "NSLog.txt", true));
        // The commands start the indexer themselves when they need it, and end it.
        VeskU_SetReaderDrivesIndexer(false);
        m_started = true;  // a failed start-up is shut down like a complete one
        const ReturnCode rc = VeskU_InitExternalComponents(false);
        if (rc != kReturnCode_OK) {
            std::fprintf(stderr, "tessaly: the native stack did not start on %s: %s\n",
                         path.c_str(), rc.GetDescriptiveError().c_str());
            return false;
        }
        return true;
    }

  private:
    bool m_started = false;
};

SearchRequest searchRequest(const Command& command) {
    SearchRequest request;
    request.words = command.words;
    request.phrase = command.phrase;
    request.notes = command.notes;
    request.best = static_cast<size_t>(command.count);
    request.printNotes = PrintNoteMatches;
    return request;
}

int removeBooks(const Command& command) {
    QZPlatform::SingleInstanceLock lock;
    if (!TakeLibraryLock(lock, stdout))
        return 1;
    // An indexer of the library still going (its reader gone) would build what is removed.
    VeskU_TerminateIndexerAppSynchronously();
    return RemoveBooks(command.books, stdout);
}

}  // namespace

int RunLibraryCommand(const QZPlatform::Bundle& bundle, const Command& command) {
    // How long an indexer asked to end may take before it is killed.
    VeskP_SetIndexerStopGrace(std::atof(bundle.infoString("Indexer Stop Grace").c_str()));
    ReaderStack stack;
    switch (command.kind) {
        case Command::kIndex:
            return RunIndex(bundle, command, IndexSettings(),
                            [&stack] { return stack.start(false); });
        case Command::kSearch:
            return stack.start(true) ? Search(searchRequest(command), stdout) : 1;
        case Command::kList:
            return stack.start(true) ? ListBooks(stdout) : 1;
        case Command::kRemove:
            return stack.start(true) ? removeBooks(command) : 1;
        case Command::kRead:
            return RunRead(bundle, command, [&stack] { return stack.start(true); });
        default:
            return 1;
    }
}

}  // namespace Tessaly
