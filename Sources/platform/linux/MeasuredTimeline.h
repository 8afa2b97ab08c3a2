#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/linux/ClockRateEstimator.h"
#include "platform/linux/StreamTimeline.h"

namespace tolvar::linuxbackend {

// A stream's timeline in frames of its nominal rate on the monotonic clock,
// whatever its device's crystal does: each piece's length is measured
// against the clock (the device's real rate, learnt from the pieces'
// arrival), and where it ends is read off the fitted clock line, so the
// timeline keeps pace with wall time and the stream's resampler is told
// where each piece belongs. Time lost (an overflow, a move, a device away,
// or a run of late pieces that shows a loss nobody announced) stays a gap
// placed by the clock.
// Not thread-safe: the stream uses it with the loop lock held. Each piece
// costs a few arithmetic operations, so the sound server's thread may do it
// where the piece's arrival is timed.
class MeasuredTimeline {
 public:
  using Clock = std::chrono::steady_clock;

  // Where a piece goes: `start` on the timeline, `frames` long there;
  // `targetEnd` is where the clock says its last frame belongs (the
  // resampler steers towards it) and `deviceRate` the device's real rate;
  // `afterGap` when lost time comes before it.
  struct Placement {
    std::int64_t start = 0;
    std::int64_t frames = 0;
    double targetEnd = 0;
    double deviceRate = 0;
    bool afterGap = false;
  };

  MeasuredTimeline(std::uint32_t nominalRate, Clock::time_point origin);

  // A piece of `deviceFrames` frames whose first frame was captured at
  // `capturedAt`; when it follows a break it goes where `placedAt` is on the
  // clock (the capture time, unless the stream knows better), and the
  // pieces after it keep that offset from the clock.
  Placement place(std::int64_t deviceFrames, Clock::time_point capturedAt, Clock::time_point placedAt);
  // Audio was lost on the same device; its rate is kept.
  void markBreak();
  // Another device (or the same after a server restart): its rate is learnt afresh.
  void newDevice();

  // The device's drift in ppm, once, on the piece that settles its estimate.
  std::optional<double> newlySettledDriftPpm();
  // Device frames, at the measured rate, in `frames` frames of the timeline.
  std::int64_t deviceFramesIn(std::int64_t frames) const;

  const StreamTimeline& timeline() const { return timeline_; }
  StreamTimeline& timeline() { return timeline_; }

 private:
  double clockFrames(Clock::time_point time) const;

  std::uint32_t nominalRate_;
  StreamTimeline timeline_;
  ClockRateEstimator estimator_;
  // Timeline frames less clock frames since the last break.
  double offset_ = 0;
  bool settledTold_ = false;
};

}  // namespace tolvar::linuxbackend
