// An indexer for the reader's tests: it posts the statuses its Info.plist's "Indexer Script"
// lists ("STATUS EAN SECONDS" a line, EAN "-" for none; "exit" ends it a few seconds later,
// "hang" stops the script and ignores TERM; "if-missing PATH" runs the next line only while the
// file is missing; "from-library EAN" runs the rest only when the library copy its reader made
// for it, named by "Indexer Library", lists the book), then stays until it is asked to quit, as
// the indexer does while its reader runs. The reader launches it at start-up and again once it
// has added books: the first copy finds no book and stays quiet, whenever it is stopped (a
// count of launches would miss one stopped before it got to count).
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <sstream>
#include <string>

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

}  // namespace

int main() {
    const QZPlatform::Bundle* bundle = QZPlatform::Bundle::main();
    if (!bundle)
        return 2;
    const std::string library = bundle->infoString("Indexer Library");
    std::istringstream script(bundle->infoString("Indexer Script"));
    QZPlatform::MainLoop& loop = QZPlatform::MainLoop::main();
    bool skip = false;
    for (std::string line; std::getline(script, line);) {
        std::istringstream fields(line);
        std::string status, ean;
        double seconds = 0;
        fields >> status >> ean >> seconds;
        if (skip) {
            skip = false;
            continue;
        }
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
        QZPlatform::UserInfo info{{"status", status}};
        if (ean != "-")
            info["param"] = ean;
        QZPlatform::Bus::session().postNotification("INDEXER_STATUS_NOTIFICATION", info);
    }
    loop.runFor(600);
    return 0;
}
