// `index`, `search` and `read`: the reader side of the native stack started, the command run,
// the stack shut down (which ends the indexer).
#include <sys/stat.h>

#include <cstdio>

#include "TessalyApp.h"
#include "TessalyIndex.h"
#include "TessalyRead.h"
#include "TessalySearch.h"
#include "VeskU_Folders.h"
#include "VeskU_GlueGlobals.h"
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

}  // namespace

int RunLibraryCommand(const QZPlatform::Bundle& bundle, const Command& command) {
    ReaderStack stack;
    if (command.kind == Command::kSearch) {
        if (!stack.start(true))
            return 1;
        SearchRequest request;
        request.words = command.words;
        request.phrase = command.phrase;
        request.notes = command.notes;
        request.best = static_cast<size_t>(command.count);
        request.printNotes = PrintNoteMatches;
        return Search(request, stdout);
    }
    if (command.kind == Command::kRead)
        return RunRead(bundle, command, [&stack] { return stack.start(true); });
    return RunIndex(bundle, command, IndexSettings(), [&stack] { return stack.start(false); });
}

}  // namespace Tessaly
