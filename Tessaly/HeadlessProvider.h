// The reader's answers to the native stack when it has no window: dialogs answer as their
// default and are logged on standard error, deferred calls run on the main loop (the thread
// that runs the commands), everything else answers "no".
#pragma once

#include "VeskP_NoUIPlatformProvider.h"

namespace Tessaly {

class HeadlessProvider : public VeskP_NoUIPlatformProvider {
  public:
    void DisplayAlert(const std::string& text, bool modal) override;
    bool DisplayConfirm(const std::string& text, bool modal, bool defaultYes,
                        bool cancelButton) override;
    void CallFunctionWithDelay(uint64_t delayMs, void (*function)(void*), void* argument) override;
    // The handle is the main loop's timer; FinishOperation cancels it (a one-shot operation
    // that already ran is finished too).
    void* ScheduleOperation(uint64_t delayMs, void (*function)(void*), void* argument,
                            bool repeating) override;
    void FinishOperation(void* operation) override;
};

}  // namespace Tessaly
