#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace tolvar::testing {

// A capture device whose crystal runs off its nominal rate, delivering pieces
// of about 250 ms the way a sound server hands them over: each arrives a
// little late (seeded random scheduling delay, now and then a long one).
class DriftingDevice {
 public:
  using Clock = std::chrono::steady_clock;

  struct Piece {
    std::int64_t firstFrame;
    std::int64_t frames;
    double startSeconds;  // when its first frame was captured, since the device started
    double endSeconds;    // when the frame after its last one will be
    Clock::time_point captured;  // when its last frame was captured
    Clock::time_point arrival;   // when it reached the client
    Clock::duration delay;       // arrival - captured, as a server's latency figure would say
  };

  // `driftPpmAt(seconds)`: how far off the device runs at that time.
  DriftingDevice(std::uint32_t nominalRate, std::function<double(double)> driftPpmAt, std::uint32_t seed,
                 Clock::duration maxDelay = std::chrono::milliseconds(1));

  Piece next();
  // Time passes and no frame is delivered: a stall, an overflow.
  void pause(double seconds) { seconds_ += seconds; }
  double seconds() const { return seconds_; }
  double driftPpm() const { return driftPpmAt_(seconds_); }
  Clock::time_point start() const { return start_; }
  Clock::time_point at(double seconds) const;

 private:
  std::uint32_t nominalRate_;
  std::function<double(double)> driftPpmAt_;
  std::mt19937 random_;
  Clock::duration maxDelay_;
  Clock::time_point start_;
  double seconds_ = 0;
  std::int64_t frames_ = 0;
  int pieces_ = 0;
};

// A tone that holds its frequency in wall time, as the device captures it:
// each frame sounds at the moment the device's clock took it (amplitude 0.5;
// a second channel, if any, at `rightTone`).
std::vector<float> captureTone(const DriftingDevice::Piece& piece, std::uint32_t channels = 1, double tone = 1000,
                               double rightTone = 1000);

}  // namespace tolvar::testing
