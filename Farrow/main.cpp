// Farrow: checks for a new version of the reader in whose bundle it lies, and installs it; or,
// with "-restart YES", stops the reader and starts it again.
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FarrowAppDelegate.h"
#include "FarrowChoices.h"
#include "MainLoop.h"
#include "QzRedirect.h"

namespace {
constexpr int kExitUpdateListMissing = 3;
}  // namespace

int main(int argc, char** argv) {
    ::umask(077);
    ::setlocale(LC_CTYPE, "C.UTF-8");
    QzRedirect::LogFileHandle* log = Farrow::redirectErrOut(argc, argv);

    QZPlatform::MainLoop& loop = QZPlatform::MainLoop::main();
    Farrow::FarrowHost host;
    host.ownBundlePath = QzRedirect::OwnBundlePath();
    host.arguments.assign(argv, argv + argc);
    host.loop = &loop;
    host.terminate = [&loop] { loop.stop(); };
    bool listMissing = false;
    {
        Farrow::FarrowAppDelegate delegate(host);
        Farrow::FarrowChoices choices;
        delegate.applicationDidFinishLaunching();
        if (!delegate.hasQuit()) {
            choices.start(
                STDIN_FILENO, loop, [&delegate](const std::string& line) { delegate.choose(line); },
                [&delegate] { delegate.inputEnded(); });
            loop.run();
        }
        choices.stop();
        listMissing = delegate.updateListMissing();
    }
    QzRedirect::SynchronizeAndClose(log);
    // The reader that started the check learns that it could not be made.
    return listMissing ? kExitUpdateListMissing : 0;
}
