/*
 * Holds one process-wide set of values behind a mutex and hands out whole copies, so no caller
 * keeps the lock or reads a half-made change.
 */
#include "ServiceSettings.h"

#include <mutex>

namespace QZClient {

namespace {

// Function-local, like the values below, so it exists before its first use even during static
// initialisation.
std::mutex& settingsLock() {
    static std::mutex lock;
    return lock;
}

ServiceSettings::Values& current() {
    static ServiceSettings::Values values;
    return values;
}

}  // namespace

ServiceSettings::Values ServiceSettings::Get() {
    std::lock_guard<std::mutex> hold(settingsLock());
    return current();
}

void ServiceSettings::Set(const Values& values) {
    std::lock_guard<std::mutex> hold(settingsLock());
    current() = values;
}

std::string ServiceSettings::ServiceBaseUrl(int environment) {
    if (environment < 0 || environment > 7) {
        return std::string();
    }
    Values values = Get();
    return values.serviceBaseUrls[environment == 0 ? 6 : environment];
}

void ServiceSettings::Reset() {
    Set(Values());
}

}  // namespace QZClient
