#pragma once

#include <chrono>

namespace tolvar::platform {

// A counting semaphore whose wait gives up at a deadline on the steady clock
// (the clock of MonotonicClock). Shared between a waiter and a completion
// that may outlive the wait.
class Semaphore {
 public:
  virtual ~Semaphore() = default;
  // Any thread, any number of times, also after a wait has given up.
  virtual void signal() = 0;
  // Blocks until one signal is available (taking it) or `deadline` has
  // passed; true when a signal was taken.
  virtual bool waitUntil(std::chrono::steady_clock::time_point deadline) = 0;
};

}  // namespace tolvar::platform
