/*
 * Asks the bus daemon whether a name is taken, over a new connection for each question, and waits
 * by repeating that question. A failure at any step counts as no owner, so a wait without a
 * session bus runs its full time.
 */
#include "QuillonBus.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <thread>

namespace Quillon {

bool BusNameHasOwner(const std::string& busName) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        return false;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                               busName.c_str());
    if (r >= 0 && sd_bus_message_read(reply, "b", &owned) < 0) {
        owned = 0;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return r >= 0 && owned != 0;
}

bool WaitForBusNameOwner(const std::string& busName, double seconds) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(seconds));
    // The name is asked for before the clock is read, so even a wait of 0 seconds makes one check.
    while (!BusNameHasOwner(busName)) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace Quillon
