/*
 * Hooks the process-wide URL handler into launching, ahead of the event that main dispatches.
 */
#include "QuillonAppDelegate.h"

#include "QZDURLHandler.h"

namespace Quillon {

void QuillonAppDelegate::applicationWillFinishLaunching() {
    QZDURLHandler::registerForEvents();
}

}  // namespace Quillon
