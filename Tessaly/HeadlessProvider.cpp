/*
 * Stands in for a window: messages go to standard error as one line, a question is answered with
 * its default, and delayed calls become timers on the main loop. ScheduleOperation and
 * FinishOperation share nothing but the timer's id, carried as an opaque pointer; no list of
 * operations is kept here.
 */
#include "HeadlessProvider.h"

#include <cstdint>
#include <cstdio>

#include "MainLoop.h"
#include "TessalyApp.h"

namespace Tessaly {

namespace {

double seconds(uint64_t delayMs) {
    return static_cast<double>(delayMs) / 1000.0;
}

}  // namespace

void HeadlessProvider::DisplayAlert(const std::string& text, bool /*modal*/) {
    std::fprintf(stderr, "tessaly: %s\n", OneLine(text).c_str());
}

bool HeadlessProvider::DisplayConfirm(const std::string& text, bool /*modal*/, bool defaultYes,
                                      bool /*cancelButton*/) {
    std::fprintf(stderr, "tessaly: %s [%s]\n", OneLine(text).c_str(), defaultYes ? "yes" : "no");
    return defaultYes;
}

void HeadlessProvider::CallFunctionWithDelay(uint64_t delayMs, void (*function)(void*),
                                             void* argument) {
    // The argument is passed on as it is, so what it points to must live until the timer fires.
    if (function)
        QZPlatform::MainLoop::main().oneShot(seconds(delayMs),
                                             [function, argument] { function(argument); });
}

void* HeadlessProvider::ScheduleOperation(uint64_t delayMs, void (*function)(void*), void* argument,
                                          bool repeating) {
    if (!function)
        return nullptr;
    const QZPlatform::MainLoop::TimerId id = QZPlatform::MainLoop::main().addTimer(
        seconds(delayMs), [function, argument] { function(argument); }, repeating);
    // The pointer is the id itself and must not be dereferenced; an id of 0 would read as null,
    // the answer for a missing function.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(id));
}

void HeadlessProvider::FinishOperation(void* operation) {
    if (operation)
        QZPlatform::MainLoop::main().cancelTimer(
            static_cast<QZPlatform::MainLoop::TimerId>(reinterpret_cast<uintptr_t>(operation)));
}

}  // namespace Tessaly
