#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/Clock.h"

namespace tolvar::fakes {

// A clock that moves only when a test moves it. Safe from any thread.
class ManualClock : public platform::MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  void set(std::chrono::steady_clock::time_point time);
  void advance(double seconds);

 private:
  // Nanoseconds since the steady clock's epoch.
  std::atomic<std::int64_t> nanoseconds_{0};
};

}  // namespace tolvar::fakes
