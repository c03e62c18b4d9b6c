/*
 * Holds the one set of platform settings of the process behind a mutex. Readers get a copy of the
 * whole set, so later changes do not reach a copy already taken; setters change fields under the
 * lock, and a new opener is also passed on to the default desktop.
 */
#include "VeskP_Settings.h"

#include <mutex>

#include "Desktop.h"

namespace {

std::mutex s_mutex;

VeskP_Settings& current() {
    static VeskP_Settings settings;
    return settings;
}

template <typename Edit>
void edit(Edit change) {
    std::lock_guard<std::mutex> lock(s_mutex);
    change(current());
}

}  // namespace

VeskP_Settings VeskP_GetSettings() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return current();
}

void VeskP_SetSettings(const VeskP_Settings& settings) {
    edit([&](VeskP_Settings& s) { s = settings; });
    // Called after the lock is released, so the desktop's code does not run under the settings
    // mutex.
    QZPlatform::DefaultDesktop().setOpener(settings.opener);
}

void VeskP_SetReachabilityHost(const std::string& host) {
    edit([&](VeskP_Settings& s) { s.reachabilityHost = host; });
}

void VeskP_SetHomePageUrl(const std::string& url) {
    edit([&](VeskP_Settings& s) { s.homePageUrl = url; });
}

void VeskP_SetSpeedTestUrl(const std::string& url) {
    edit([&](VeskP_Settings& s) { s.speedTestUrl = url; });
}

void VeskP_SetCheckSteps(int steps, double stepSeconds) {
    edit([&](VeskP_Settings& s) {
        // At least one step: 0 or -5 becomes 1. A length that is zero, negative or NaN becomes one
        // second.
        s.checkSteps = steps < 1 ? 1 : steps;
        s.checkStepSeconds = stepSeconds > 0 ? stepSeconds : 1.0;
    });
}

void VeskP_SetIndexerStopGrace(double seconds) {
    if (seconds > 0) {
        edit([&](VeskP_Settings& s) { s.indexerStopGraceSeconds = seconds; });
    }
}

void VeskP_SetOpener(const std::string& program) {
    edit([&](VeskP_Settings& s) { s.opener = program; });
    QZPlatform::DefaultDesktop().setOpener(program);  // the default host opens the links
}
