// Quillon: started for a URL of the product's scheme (the URL is its argument), it hands the URL
// to the preferred reader and quits.
#include <locale.h>
#include <sys/stat.h>

#include "EventDescriptor.h"
#include "MainLoop.h"
#include "QuillonAppDelegate.h"
#include "QzRedirect.h"

int main(int argc, char** argv) {
    ::umask(077);
    ::setlocale(LC_CTYPE, "C.UTF-8");
    Quillon::redirectErrOut(argc, argv);

    Quillon::QuillonAppDelegate delegate;
    delegate.applicationWillFinishLaunching();
    if (argc < 2) {
        return 0;  // no URL: nothing to hand on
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
