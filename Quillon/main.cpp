// Quillon: started for a URL of the product's scheme (the URL is its argument), it hands the URL
// to the preferred reader and quits; a URL of another scheme is refused, and without one it says
// how it is used.
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "EventDescriptor.h"
#include "MainLoop.h"
#include "QZDURLHandler.h"
#include "QuillonAppDelegate.h"
#include "QzRedirect.h"

int main(int argc, char** argv) {
    ::umask(077);
    ::setlocale(LC_CTYPE, "C.UTF-8");
    // The streams go into the log: what the person who started it must read goes here.
    const int terminal = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    Quillon::redirectErrOut(argc, argv);

    Quillon::QuillonAppDelegate delegate;
    delegate.applicationWillFinishLaunching();
    if (argc < 2) {
        QzRedirect::AppLog("no URL given: nothing to hand on\n");
        if (terminal >= 0) {
            dprintf(terminal, "usage: quillon %s:URL\n", QZ_URL_SCHEME);
        }
        return 2;
    }
    // Only the product's own links are handed to the reader.
    if (!Quillon::IsUrlOfScheme(argv[1], QZ_URL_SCHEME)) {
        QzRedirect::AppLog("refused a URL of %zu bytes that is not a %s: URL\n",
                           std::strlen(argv[1]), QZ_URL_SCHEME);
        if (terminal >= 0) {
            dprintf(terminal, "quillon: refused: not a %s: URL\n", QZ_URL_SCHEME);
        }
        return 2;
    }
    QZPlatform::MainLoop& loop = QZPlatform::MainLoop::main();
    Quillon::EventDescriptor event = Quillon::OpenURLEventFromArguments(argc, argv);
    loop.post([&loop, &event] {
        if (!Quillon::EventManager::shared().dispatch(event)) {
            loop.stop();
        }
    });
    loop.run();
    return 0;
}
