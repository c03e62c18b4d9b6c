// Farrow: checks for a new version of the reader in whose bundle it lies, and installs it; or,
// with "-restart YES", stops the reader and starts it again.
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FarrowAppDelegate.h"
#include "FarrowChoices.h"
#include "MainLoop.h"
#include "QzRedirect.h"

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
    }
    QzRedirect::SynchronizeAndClose(log);
    return 0;
}
