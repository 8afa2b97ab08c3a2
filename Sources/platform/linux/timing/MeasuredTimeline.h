#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/linux/timing/ArrivalEnvelope.h"
#include "platform/linux/timing/ClockRateEstimator.h"
#include "platform/linux/timing/StreamTimeline.h"

namespace tolvar::linuxbackend::timing {

// A stream's timeline in frames of its nominal rate on the monotonic clock,
// whatever its device's crystal does: each piece lasts its frames at the
// device's real rate (learnt from the pieces' timing), so the timeline keeps
// pace with wall time, and the stream's resampler is told where each piece
// ends. Time lost (an overflow, a move, a device away,
// or a run of late pieces that shows a loss nobody announced) stays a gap
// placed by the clock.
// Not thread-safe: the stream uses it with the loop lock held. Each piece
// costs a few arithmetic operations, so the sound server's thread may do it
// where the piece's arrival is timed.
class MeasuredTimeline {
 public:
  using Clock = std::chrono::steady_clock;

  // Where a piece goes: `start` on the timeline, `frames` long there;
  // `targetEnd` is where its end belongs to a fraction of a frame (the
  // resampler steers towards it) and `deviceRate` the device's real rate;
  // `afterGap` when lost time comes before it.
  struct Placement {
    std::int64_t start = 0;
    std::int64_t frames = 0;
    double targetEnd = 0;
    double deviceRate = 0;
    bool afterGap = false;
  };

  // How the pieces' timing shows the device's clock. A microphone's pieces
  // come as it captures them: their timing measures its rate, and a run of
  // late ones means lost time. A monitor's come as its sink renders them,
  // ahead of time in bursts that come late by up to tens of milliseconds:
  // only the earliest arrival of each second measures its rate, and only
  // the timeline's lag tells of lost time.
  enum class Timing { asCaptured, inBursts };

  MeasuredTimeline(std::uint32_t nominalRate, Clock::time_point origin, Timing timing);

  // A piece of `deviceFrames` frames whose last frame the device took at
  // `lastFrameAt` (the steadiest timing the stream has: the device's rate is
  // measured from it); when it follows a break it goes where `placedAt` is
  // on the clock.
  Placement place(std::int64_t deviceFrames, Clock::time_point lastFrameAt, Clock::time_point placedAt);
  // Nothing was captured up to `until`: the silence owed is placed, and the
  // timeline's new end returned; nothing when it already reaches `until`.
  std::optional<std::int64_t> placeSilenceUntil(Clock::time_point until);
  // The device captured nothing for `length` (it was suspended) after the
  // last piece: that much silence follows it, whatever the clock says of
  // the next piece's arrival, and the next piece follows the silence; its
  // timing is not measured against earlier pieces'. Returns the new end.
  std::int64_t pause(Clock::duration length);
  // Audio was lost on the same device; its rate is kept.
  void markBreak();
  // The stop: the last pieces, asked for in small bursts, say nothing of the
  // device's clock or of lost time, and follow on from what came before.
  void endMeasurement() { measuring_ = false; }
  // Another device (or the same after a server restart): its rate is learnt afresh.
  void newDevice();

  // The device's drift in ppm, once, on the piece that settles its estimate.
  std::optional<double> newlySettledDriftPpm();
  // Device frames, at the measured rate, in `frames` frames of the timeline.
  std::int64_t deviceFramesIn(std::int64_t frames) const;

  const StreamTimeline& timeline() const { return timeline_; }
  StreamTimeline& timeline() { return timeline_; }

 private:
  // True when the piece shows that time was lost unannounced.
  bool measure(std::int64_t deviceFrames, Clock::time_point lastFrameAt);

  std::uint32_t nominalRate_;
  StreamTimeline timeline_;
  ClockRateEstimator estimator_;
  ArrivalEnvelope envelope_;
  // Where the last piece ends, to a fraction of a frame.
  double exactEnd_ = 0;
  Timing timing_;
  bool measuring_ = true;
  bool settledTold_ = false;
};

// What the log says once a device's clock has been measured, e.g. "The
// microphone "Desk Microphone" runs 41.2 ppm fast of the system clock; its
// track is resampled to keep time". `subject` names the device.
std::string driftNotice(const std::string& subject, double driftPpm);

}  // namespace tolvar::linuxbackend::timing
