// An indexer for the reader's tests: it posts the statuses its Info.plist's "Indexer Script"
// lists ("STATUS EAN SECONDS" a line, EAN "-" for none; "exit" ends it three seconds later, "hang"
// stops the script and ignores TERM; "if-missing PATH" runs the next line only while the file
// is missing; "from-launch N" runs the rest only from the bundle's N-th launch on, counted in
// its Resources folder), then stays until it is asked to quit, as the indexer does while its
// reader runs. The reader launches it at start-up and again once it has added books.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Bundle.h"
#include "Bus.h"
#include "MainLoop.h"

namespace {

// This launch's number, from 1; one reader launches one indexer at a time.
int countLaunch(const std::string& counter) {
    int launches = 0;
    std::ifstream(counter) >> launches;
    std::ofstream(counter, std::ios::trunc) << ++launches << "\n";
    return launches;
}

}  // namespace

int main() {
    const QZPlatform::Bundle* bundle = QZPlatform::Bundle::main();
    if (!bundle)
        return 2;
    const int launch = countLaunch(bundle->resourcesPath() + "/launches");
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
        if (status == "from-launch") {
            if (launch < std::atoi(ean.c_str()))
                break;
            continue;
        }
        if (status == "exit") {
            // Long enough for the reader to see it running and to hear its last status from a
            // live sender (a sender already gone cannot be named by the bus), even when loaded.
            loop.runFor(3.0);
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
