/*
 * Returns 0, 1, 2 and so on as seconds, calling the hook before each is returned.
 */
#include "SteppingClock.h"

namespace tolvar::sessiontests {

std::chrono::steady_clock::time_point SteppingClock::now() const {
  const std::int64_t second = readings_++;
  if (onReading_) onReading_(second);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(second));
}

}  // namespace tolvar::sessiontests
