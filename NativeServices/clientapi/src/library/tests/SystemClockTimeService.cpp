// The time service as the library tests and benchmark see it: the plain system clock.
#include <ctime>

#include "TimeService.h"

namespace QZClient {

TimeService* TimeService::GetInstance() {
    static TimeService service;
    return &service;
}

long TimeService::GetTime() {
    return static_cast<long>(std::time(nullptr));
}

}  // namespace QZClient
