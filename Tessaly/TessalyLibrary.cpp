// The commands over the reader's library: the reader side of the native stack started, the
// command run, the stack shut down (a search asks the library's resident first, and otherwise
// opens only what it reads). Only `index` hands the library to its indexer; the others leave
// the library's indexer and its run alone.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "IndexReader.h"
#include "LibraryBooks.h"
#include "ResidentSearch.h"
#include "SearchStack.h"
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

// How long a search waits for the resident's answer before it searches itself.
int residentLimitMs(const QZPlatform::Bundle& bundle) {
    const double seconds = std::atof(bundle.infoString("Resident Search Limit").c_str());
    return seconds > 0 && seconds <= 3600 ? static_cast<int>(seconds * 1000) : 30000;
}

// Through the library's resident when one answers; else here, with no more of the stack than
// the search reads (the whole of it only when the reader's start-up has work to do first).
int search(const QZPlatform::Bundle& bundle, const Command& command, ReaderStack& stack) {
    const SearchRequest request = searchRequest(command);
    // This process answers one search: the best hits' text comes from their windows rather
    // than from whole files kept for searches that will not come.
    QzIndexer::SetOneSearchProcess(true);
    if (ReadReaderConfiguration()) {
        int status = 1;
        pid_t resident = -1;
        std::string why;
        switch (SearchByResident(bundle.identifier(), request, residentLimitMs(bundle), stdout,
                                 stderr, status, resident, why)) {
            case ResidentAnswer::kAnswered:
                return status;
            case ResidentAnswer::kFailed:
                std::fprintf(stderr,
                             "tessaly: the resident Tessaly of this library (pid %ld) did not "
                             "answer the search: %s; searching here\n",
                             static_cast<long>(resident), why.c_str());
                break;
            case ResidentAnswer::kNone:
                break;
        }
        SearchStack light;
        switch (light.open()) {
            case SearchStack::kOpen:
                return Search(request, stdout);
            case SearchStack::kNoLibrary:
                std::fprintf(stderr, "tessaly: %s\n", light.why().c_str());
                return 1;
            case SearchStack::kFullStack:
                break;
        }
    }
    return stack.start(true) ? Search(request, stdout) : 1;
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
            return search(bundle, command, stack);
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
