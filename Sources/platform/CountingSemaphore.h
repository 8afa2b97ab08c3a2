#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/Semaphore.h"

namespace tolvar::platform {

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
