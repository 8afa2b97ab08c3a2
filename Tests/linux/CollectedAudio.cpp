/*
 * Gathers the audio a tap receives on whatever thread calls it, and lets a test thread wait for it
 * and read it back. The tap appends raw bytes and updates the counts under one mutex, then wakes
 * waiters; the accessors take the same mutex and return copies. Samples are converted to doubles
 * only when a channel is asked for.
 */
#include "CollectedAudio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace tolvar::testing {

namespace {

double sampleAt(const std::byte* bytes, platform::SampleFormat format) {
  switch (format) {
    case platform::SampleFormat::int16: {
      std::int16_t value;
      std::memcpy(&value, bytes, sizeof value);
      return value / 32768.0;
    }
    case platform::SampleFormat::int24: {
      // Little endian; the top bit of the third byte is the sign.
      std::uint32_t raw = std::to_integer<std::uint32_t>(bytes[0]) | std::to_integer<std::uint32_t>(bytes[1]) << 8 |
                          std::to_integer<std::uint32_t>(bytes[2]) << 16;
      // Extends the sign into the top byte: bytes 00 00 80 give 0x800000, then 0xFF800000, which
      // is -8388608 and scales to -1.0.
      if (raw & 0x800000u) raw |= 0xFF000000u;
      return static_cast<std::int32_t>(raw) / 8388608.0;
    }
    case platform::SampleFormat::int32: {
      std::int32_t value;
      std::memcpy(&value, bytes, sizeof value);
      return value / 2147483648.0;
    }
    case platform::SampleFormat::float32: {
      float value;
      std::memcpy(&value, bytes, sizeof value);
      return value;
    }
  }
  return 0;
}

}  // namespace

platform::AudioTap CollectedAudio::tap() {
  // Captures this, so the collector must outlive every use of the tap.
  return [this](const platform::AudioPCMBuffer& buffer) {
    // These checks don't stop the function: a mismatched buffer fails the test but is still
    // stored.
    EXPECT_EQ(buffer.format, format_);
    EXPECT_EQ(buffer.data.size(), std::size_t{buffer.frameLength} * format_.bytesPerFrame());
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), buffer.data.begin(), buffer.data.end());
    frames_ += buffer.frameLength;
    ++calls_;
    largestBuffer_ = std::max(largestBuffer_, buffer.frameLength);
    threads_.insert(std::this_thread::get_id());
    arrived_.notify_all();
  };
}

bool CollectedAudio::waitForFrames(std::uint64_t frames) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting and after each wake, so frames that came earlier count
  // and spurious wakes don't.
  return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return frames_ >= frames; });
}

std::uint64_t CollectedAudio::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::size_t CollectedAudio::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::uint32_t CollectedAudio::largestBuffer() const {
  std::lock_guard lock(mutex_);
  return largestBuffer_;
}

std::set<std::thread::id> CollectedAudio::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::vector<double> CollectedAudio::channel(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  const std::size_t sampleSize = platform::bytesPerSample(format_.sampleFormat);
  const std::size_t frameSize = format_.bytesPerFrame();
  std::vector<double> samples;
  // Steps through interleaved frames: channel 1 of 16-bit stereo is read at bytes 2, 6, 10. The
  // bound keeps a partial last sample from being read.
  for (std::size_t offset = index * sampleSize; offset + sampleSize <= bytes_.size(); offset += frameSize) {
    samples.push_back(sampleAt(&bytes_[offset], format_.sampleFormat));
  }
  return samples;
}

}  // namespace tolvar::testing
