/*
 * Reads std::chrono::steady_clock, which never goes backwards when the system time changes.
 */
#include "platform/linux/SteadyMonotonicClock.h"

namespace tolvar::linuxbackend {

std::chrono::steady_clock::time_point SteadyMonotonicClock::now() const {
  return std::chrono::steady_clock::now();
}

}  // namespace tolvar::linuxbackend
