/*
 * Reads the standard library's steady clock directly and keeps no state between calls.
 */
#include "platform/linux/timing/SteadyMonotonicClock.h"

namespace tolvar::linuxbackend::timing {

std::chrono::steady_clock::time_point SteadyMonotonicClock::now() const {
  return std::chrono::steady_clock::now();
}

}  // namespace tolvar::linuxbackend::timing
