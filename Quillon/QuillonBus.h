// Whether a bus name has an owner on the session bus: the reader is running when its bundle
// identifier has one.
#pragma once

#include <string>

namespace Quillon {

// False also without a session bus.
bool BusNameHasOwner(const std::string& busName);
// Polls until the name has an owner; false after `seconds`.
bool WaitForBusNameOwner(const std::string& busName, double seconds);

}  // namespace Quillon
