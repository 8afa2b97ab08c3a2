#pragma once

#include <cstddef>
#include <mutex>

#include "fakes/CallLog.h"
#include "fakes/ManualClock.h"
#include "platform/Clock.h"

namespace tolvar::fakes {

// A semaphore on a ManualClock: a wait with no signal available lets the
// clock run to the deadline at once and gives up, so a test sees the bounded
// wait without waiting. Records "semaphore.wait" and "semaphore.signal".
class FakeSemaphore : public platform::Semaphore {
 public:
  FakeSemaphore(CallLog& log, ManualClock& clock) : log_(log), clock_(clock) {}

  void signal() override;
  bool waitUntil(std::chrono::steady_clock::time_point deadline) override;

 private:
  CallLog& log_;
  ManualClock& clock_;
  std::mutex mutex_;
  std::size_t count_ = 0;
};

}  // namespace tolvar::fakes
