#pragma once

#include "platform/Clock.h"

namespace tolvar::linuxbackend::timing {

// CLOCK_MONOTONIC through std::chrono::steady_clock; safe on any thread.
class SteadyMonotonicClock final : public platform::MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override;
};

}  // namespace tolvar::linuxbackend::timing
