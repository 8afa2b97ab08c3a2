#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tolvar::platform {

// Durations are measured on this clock, so a change of the wall clock during
// a recording cannot shift them.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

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

// The standard-library semaphore behind Semaphore. Unlike
// std::counting_semaphore, any number of signals is allowed.
class CountingSemaphore final : public Semaphore {
 public:
  void signal() override;
  bool waitUntil(std::chrono::steady_clock::time_point deadline) override;

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  std::size_t count_ = 0;
};

}  // namespace tolvar::platform
