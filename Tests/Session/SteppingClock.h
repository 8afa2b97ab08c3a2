#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/Clock.h"

namespace tolvar::sessiontests {

// A clock that moves one second at each reading and shows every reading to
// the test first. The capture service reads it once when its start completes
// and once for each durationSec, so the driver's n-th wait-loop pass sees
// the duration n, and `onReading(n)` runs (on the main thread) while that
// pass waits for it.
class SteppingClock : public platform::MonotonicClock {
 public:
  explicit SteppingClock(std::function<void(std::int64_t second)> onReading = {})
      : onReading_(std::move(onReading)) {}

  std::chrono::steady_clock::time_point now() const override;

 private:
  std::function<void(std::int64_t)> onReading_;
  mutable std::atomic<std::int64_t> readings_{0};
};

}  // namespace tolvar::sessiontests
