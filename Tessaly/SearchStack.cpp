#include "SearchStack.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>

#include "ConfigXML.h"
#include "DataStore.h"
#include "Librarian.h"
#include "Logger.h"
#include "Product.h"
#include "VeskP_Log.h"
#include "VeskP_Paths.h"
#include "VeskU_Folders.h"
#include "XmlSafety.h"

namespace Tessaly {

namespace {

// As the reader's client keeps them: its log in the logs folder, rows cached up to this many.
constexpr const char* kStoreLogName = "QZClientLog.txt";
constexpr unsigned int kRowMax = 1000;

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool ReadReaderConfiguration() {
    static std::once_flag once;
    static bool read = false;
    std::call_once(once, [] {
        QZUtil::RefuseExternalXmlEntities();  // before libxml2 reads anything
        read = VeskU_ParseConfig();
    });
    return read;
}

std::string LibraryFolder() {
    const std::string folder = VeskU_GetApplicationDataFolderPath(true);
    char* real = ::realpath(folder.c_str(), nullptr);
    const std::string path = real ? real : "";
    ::free(real);
    return path;
}

SearchStack::Opened SearchStack::open() {
    if (!ReadReaderConfiguration()) {
        m_why = "the reader's configuration cannot be read";
        return kFullStack;
    }
    const std::string folder = VeskU_GetApplicationDataFolderPath(true);
    const std::string database = VeskP_PathAppendComponent(folder, g_strDatabaseName, true);
    if (!exists(database)) {
        m_why = "the library has no book (tessaly index BOOK...)";
        return kNoLibrary;
    }
    // What the reader's start-up moves or removes before it opens the database (a backup put
    // back, the first version's database, a signed-out user's) is left to that start-up.
    std::string backup = database;
    if (!VeskP_FileRenameExtension(backup, "._bakup_") || exists(backup) ||
        exists(VeskP_PathAppendComponent(folder, g_strOldDatabaseName, true)) ||
        exists(GetSignOutPillPath())) {
        m_why = "the reader's start-up has work to do on the library first";
        return kFullStack;
    }
    // The system-log lines go to the reader's log, as with the whole stack.
    VeskP_SetSystemLogFile(VeskP_PathAppendComponent(VeskU_GetLogsFolderPath(), "NSLog.txt", true));
    const std::string log =
        VeskP_PathAppendComponent(VeskU_GetLogsFolderPath(), kStoreLogName, true);
    m_logging = QZUtil::Logger::initializeLoggerInstance(log.c_str(), QZUtil::kLogLevel_Debug,
                                                         QZUtil::kLogType_File);
    QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
    const ReturnCode opened = lib->init(database);
    if (opened.failed()) {
        lib->release();
        m_why = "the library's database cannot be opened: " + opened.GetDescriptiveError();
        QZInternal::Librarian::deleteInstance();
        QZInternal::DataStore::deleteInstance();
        return kFullStack;
    }
    lib->setRowMax(kRowMax);
    lib->release();
    m_open = true;
    return kOpen;
}

SearchStack::~SearchStack() {
    if (m_open) {
        QZInternal::Librarian* lib = QZInternal::Librarian::getInstance();
        lib->clear();  // a search changes nothing: no cached row is written back
        lib->shutdown(false);
        lib->release();
        QZInternal::Librarian::deleteInstance();
        QZInternal::DataStore::deleteInstance();
        // The next search of this process (a resident's) reads the store afresh.
        QZUtil::AutoScopedCriticalSection hold(QZClient::Product::s_cacheCS);
        QZClient::Product::s_cache.clear();
    }
    if (m_logging)
        QZUtil::Logger::shutdownLoggerInstance();
}

}  // namespace Tessaly
