// An indexer for the reader's tests: it posts the statuses its Info.plist's "Indexer Script"
// lists ("STATUS EAN SECONDS" a line, EAN "-" for none; "exit" ends it at once, "hang" stops the
// script), then stays until it is asked to quit, as the indexer does while its reader runs.
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "Bundle.h"
#include "Bus.h"
#include "MainLoop.h"

int main() {
    const QZPlatform::Bundle* bundle = QZPlatform::Bundle::main();
    if (!bundle)
        return 2;
    std::istringstream script(bundle->infoString("Indexer Script"));
    QZPlatform::MainLoop& loop = QZPlatform::MainLoop::main();
    for (std::string line; std::getline(script, line);) {
        std::istringstream fields(line);
        std::string status, ean;
        double seconds = 0;
        fields >> status >> ean >> seconds;
        if (status == "exit")
            return 0;
        if (status == "hang")
            break;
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
