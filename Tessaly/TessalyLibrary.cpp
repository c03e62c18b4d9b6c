// `index` and `search`: the reader's store opened, the command run, the store closed.
#include <sys/stat.h>

#include <cstdio>

#include "Librarian.h"
#include "Logger.h"
#include "TessalyApp.h"
#include "TessalyIndex.h"
#include "TessalySearch.h"
#include "VeskU_Folders.h"

namespace Tessaly {

namespace {

class ReaderStore {
  public:
    ReaderStore() = default;
    ~ReaderStore() {
        if (!m_open)
            return;
        QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
        lib->shutdown(false);
        lib->release();
        QZInternal::Librarian::deleteInstance();
    }
    ReaderStore(const ReaderStore&) = delete;
    ReaderStore& operator=(const ReaderStore&) = delete;

    // existing: refuse to make a store that is not there yet.
    bool open(bool existing) {
        const std::string folder = VeskU_GetApplicationDataFolderPath(true);
        const std::string path = folder + "/" + g_strDatabaseName;
        struct stat st;
        if (existing && ::stat(path.c_str(), &st) != 0) {
            std::fprintf(stderr, "tessaly: the library has no book (tessaly index BOOK...)\n");
            return false;
        }
        QZUtil::Logger::initializeLoggerInstance((folder + "/Tessaly.log").c_str(),
                                                 QZUtil::kLogLevel_Info, QZUtil::kLogType_File);
        QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
        const ReturnCode rc = lib->init(path);
        lib->release();
        if (rc.failed()) {
            std::fprintf(stderr, "tessaly: cannot open the library %s: %s\n", path.c_str(),
                         rc.GetDescriptiveError().c_str());
            return false;
        }
        m_open = true;
        return true;
    }

  private:
    bool m_open = false;
};

}  // namespace

int RunLibraryCommand(const QZPlatform::Bundle& bundle, const Command& command) {
    ReaderStore store;
    if (command.kind == Command::kSearch) {
        if (!store.open(true))
            return 1;
        SearchRequest request;
        request.words = command.words;
        request.phrase = command.phrase;
        request.notes = command.notes;
        request.best = static_cast<size_t>(command.count);
        return Search(request, stdout);
    }
    if (!store.open(false))
        return 1;
    return RunIndex(bundle, command, IndexSettings());
}

}  // namespace Tessaly
