// Quillon's application delegate: before launching finishes, the URL handler registers for the
// open-URL event.
#pragma once

namespace Quillon {

class QuillonAppDelegate {
  public:
    void applicationWillFinishLaunching();
};

}  // namespace Quillon
