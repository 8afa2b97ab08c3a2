#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvar::fakes {

// The calls made to the fakes, in order, as short texts such as
// "stream.startCapture" or "file.remove /tmp/x.wav". Fakes of one test share
// one log so a test can assert the order of platform operations across them.
// A test can also hold one call where it is made, as a platform call that
// waits for the sound server would.
// Thread-safe: taps and completions may record from other threads.
class CallLog {
 public:
  // Only a wrong test or a call made on the thread that should release it
  // waits this long; the held call then goes on by itself.
  static constexpr std::chrono::seconds kHoldLimit{20};

  void record(std::string call) {
    std::unique_lock lock(mutex_);
    const bool hold = held_ == call;
    calls_.push_back(std::move(call));
    if (!hold) return;
    held_.reset();
    releasedCall_.wait_for(lock, kHoldLimit, [this] { return released_; });
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // The next call recorded as `call` waits, on the thread that makes it,
  // until release().
  void hold(std::string call) {
    std::lock_guard lock(mutex_);
    held_ = std::move(call);
    released_ = false;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    releasedCall_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable releasedCall_;
  std::vector<std::string> calls_;
  std::optional<std::string> held_;
  bool released_ = false;
};

}  // namespace tolvar::fakes
