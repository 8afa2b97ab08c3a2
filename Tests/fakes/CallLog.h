#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tolvar::fakes {

// The calls made to the fakes, in order, as short texts such as
// "stream.startCapture" or "file.remove /tmp/x.wav". Fakes of one test share
// one log so a test can assert the order of platform operations across them.
// Thread-safe: taps and completions may record from other threads.
class CallLog {
 public:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace tolvar::fakes
