/*
 * Counts signals under a mutex, so one sent before the wait begins is not lost.
 */
#include "platform/Clock.h"

namespace tolvar::platform {

void CountingSemaphore::signal() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  signalled_.notify_one();
}

bool CountingSemaphore::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wakeups; a signal already counted is taken even past the
  // deadline.
  if (!signalled_.wait_until(lock, deadline, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

}  // namespace tolvar::platform
