/*
 * Counts signals, each good for one wait. A wait that finds none moves the clock forward to the
 * deadline, never back, and fails without blocking.
 */
#include "fakes/FakeSemaphore.h"

namespace tolvar::fakes {

void FakeSemaphore::signal() {
  log_.record("semaphore.signal");
  std::lock_guard lock(mutex_);
  ++count_;
}

bool FakeSemaphore::waitUntil(std::chrono::steady_clock::time_point deadline) {
  log_.record("semaphore.wait");
  std::lock_guard lock(mutex_);
  if (count_ > 0) {
    --count_;
    return true;
  }
  if (clock_.now() < deadline) clock_.set(deadline);
  return false;
}

}  // namespace tolvar::fakes
