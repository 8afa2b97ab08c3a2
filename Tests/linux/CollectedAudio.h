#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/MicrophoneEngine.h"

namespace tolvar::testing {

// What an input node's tap was given: the bytes of every buffer, in order,
// and facts about the calls. The tap it hands out may be called from any
// thread; a test waits for a number of frames with a generous limit.
class CollectedAudio {
 public:
  explicit CollectedAudio(platform::AudioFormat format) : format_(format) {}

  // Stores each buffer; fails the test when one is not in `format`.
  platform::AudioTap tap();
  // True once `frames` frames have arrived; false after the limit.
  bool waitForFrames(std::uint64_t frames);

  std::uint64_t frames() const;
  std::size_t calls() const;
  std::uint32_t largestBuffer() const;
  std::set<std::thread::id> threads() const;
  // One channel's samples scaled to [-1, 1].
  std::vector<double> channel(std::uint32_t index) const;

 private:
  platform::AudioFormat format_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::byte> bytes_;
  std::uint64_t frames_ = 0;
  std::size_t calls_ = 0;
  std::uint32_t largestBuffer_ = 0;
  std::set<std::thread::id> threads_;
};

}  // namespace tolvar::testing
