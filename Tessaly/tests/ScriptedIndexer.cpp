// An indexer for the reader's tests: it posts the statuses its Info.plist's "Indexer Script"
// lists ("STATUS EAN SECONDS" a line, EAN "-" for none; "exit" ends it a few seconds later,
// "hang" stops the script and ignores TERM; "if-missing PATH" runs the next line only while the
// file is missing; "from-library EAN" runs the rest only when the library copy its reader made
// for it, named by "Indexer Library", lists the book; "fail EAN REASON" records the reason of a
// failed build), then stays until it is asked to quit, as the indexer does while its reader
// runs. As the indexer does, it holds the library's indexer lock (beside the library copy; a
// second copy ends at once) and installs a book's index file (empty) before its status 4.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "Applications.h"
#include "Bundle.h"
#include "Bus.h"
#include "MainLoop.h"

namespace {

// True when the library database lists the book; false also when it cannot be read.
bool libraryLists(const std::string& database, const std::string& ean) {
    sqlite3* db = nullptr;
    bool listed = false;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM LibraryProductV2 WHERE ean = ?", -1, &query,
                               nullptr) == SQLITE_OK &&
            sqlite3_bind_text(query, 1, ean.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK)
            listed = sqlite3_step(query) == SQLITE_ROW;
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return listed;
}

void writeFile(const std::string& path, const std::string& text) {
    if (FILE* file = std::fopen(path.c_str(), "w")) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
}

}  // namespace

int main() {
    const QZPlatform::Bundle* bundle = QZPlatform::Bundle::main();
    if (!bundle)
        return 2;
    const std::string library = bundle->infoString("Indexer Library");
    const std::string folder = library.substr(0, library.rfind('/'));
    const std::string indices = folder + "/indices/";
    ::mkdir(indices.c_str(), 0700);
    QZPlatform::SingleInstanceLock lock;
    if (lock.acquire(folder + "/Corvina.lock").failed())
        return 0;
    std::istringstream script(bundle->infoString("Indexer Script"));
    QZPlatform::MainLoop& loop = QZPlatform::MainLoop::main();
    bool skip = false;
    for (std::string line; std::getline(script, line);) {
        std::istringstream fields(line);
        std::string status, ean;
        double seconds = 0;
        fields >> status >> ean;
        if (skip) {
            skip = false;
            continue;
        }
        if (status == "fail") {
            std::string reason;
            std::getline(fields >> std::ws, reason);
            writeFile(indices + ean + ".failed.txt", reason);
            continue;
        }
        fields >> seconds;
        if (status == "if-missing") {
            const std::string path = line.substr(line.find(' ') + 1);  // may hold blanks
            skip = ::access(path.c_str(), F_OK) == 0;
            continue;
        }
        if (status == "from-library") {
            if (!libraryLists(library, ean))
                break;
            continue;
        }
        if (status == "exit") {
            // Its last status is heard from a running sender: the reader checks the sender when
            // its loop gets to the status, which a loaded machine can delay.
            loop.runFor(5);
            return 0;
        }
        if (status == "hang") {
            ::signal(SIGTERM, SIG_IGN);
            break;
        }
        if (status.empty())
            continue;
        loop.runFor(seconds);
        if (status == "4")
            writeFile(indices + ean + "-11.qzx", "");
        QZPlatform::UserInfo info{{"status", status}};
        if (ean != "-")
            info["param"] = ean;
        QZPlatform::Bus::session().postNotification("INDEXER_STATUS_NOTIFICATION", info);
    }
    loop.runFor(600);
    return 0;
}
