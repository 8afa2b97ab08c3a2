#pragma once

#include <chrono>

namespace tolvar::platform {

// Durations are measured on this clock, so a change of the wall clock during
// a recording cannot shift them.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

}  // namespace tolvar::platform
