/*
 * Turns pieces of captured audio into positions on a timeline that follows the monotonic clock.
 * Each piece first updates the rate estimate, then gets its length from the fitted clock line or,
 * after a break, from the measured rate. The offset between timeline and clock is fixed at each
 * gap and carried by the pieces that follow.
 */
#include "platform/linux/MeasuredTimeline.h"

#include <algorithm>
#include <cmath>

namespace tolvar::linuxbackend {

MeasuredTimeline::MeasuredTimeline(std::uint32_t nominalRate, Clock::time_point origin)
    : nominalRate_(nominalRate), timeline_(nominalRate, origin), estimator_(nominalRate) {}

MeasuredTimeline::Placement MeasuredTimeline::place(std::int64_t deviceFrames, Clock::time_point capturedAt,
                                                    Clock::time_point placedAt) {
  const auto length = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(deviceFrames) / nominalRate_));
  if (estimator_.add(deviceFrames, capturedAt + length)) timeline_.markBreak();
  Placement placement;
  placement.deviceRate = estimator_.rate();
  placement.afterGap = timeline_.afterBreak();
  const double clockEnd = clockFrames(estimator_.smoothedTime());
  // Unbroken, the piece reaches where the clock line says it ends; after a
  // break its measured length starts from where the clock places it.
  const auto measured = static_cast<std::int64_t>(
      std::llround(static_cast<double>(deviceFrames) * nominalRate_ / placement.deviceRate));
  // Measuring from the absolute line keeps rounding errors from adding up: a line end of 9480.4
  // with 9000 frames placed gives 480. A line end already passed gives 0, never a negative length.
  placement.frames = placement.afterGap
                         ? measured
                         : std::max<std::int64_t>(0, std::llround(clockEnd + offset_) - timeline_.end());
  const auto before = timeline_.end();
  placement.start = timeline_.place(placement.frames, placedAt);
  // A stream that fell too far behind the clock also jumps.
  if (placement.afterGap || placement.start != before) {
    placement.afterGap = true;
    // A piece of 480 frames placed at 96000 with its clock end at 96470.2 sets the offset to 9.8.
    offset_ = static_cast<double>(placement.start + placement.frames) - clockEnd;
  }
  placement.targetEnd = clockEnd + offset_;
  return placement;
}

void MeasuredTimeline::markBreak() {
  estimator_.markBreak();
  timeline_.markBreak();
}

void MeasuredTimeline::newDevice() {
  estimator_.reset();
  timeline_.markBreak();
  // Lets the new device's drift be reported once too.
  settledTold_ = false;
}

std::optional<double> MeasuredTimeline::newlySettledDriftPpm() {
  if (settledTold_ || !estimator_.settled()) return std::nullopt;
  settledTold_ = true;
  return estimator_.driftPpm();
}

std::int64_t MeasuredTimeline::deviceFramesIn(std::int64_t frames) const {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * estimator_.rate() / nominalRate_));
}

double MeasuredTimeline::clockFrames(Clock::time_point time) const {
  return std::chrono::duration<double>(time - timeline_.origin()).count() * nominalRate_;
}

}  // namespace tolvar::linuxbackend
