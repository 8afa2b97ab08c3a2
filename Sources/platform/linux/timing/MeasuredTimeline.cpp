/*
 * Gives each captured piece its place and length on the stream's timeline, in nominal-rate frames.
 * A piece first feeds the rate estimator, directly or through the envelope, and is then placed
 * with the rate that results. The exact end is carried on in fractions of a frame, and a jump in
 * the timeline sets it anew.
 */
#include "platform/linux/timing/MeasuredTimeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tolvar::linuxbackend::timing {

MeasuredTimeline::MeasuredTimeline(std::uint32_t nominalRate, Clock::time_point origin, Timing timing)
    : nominalRate_(nominalRate),
      timeline_(nominalRate, origin),
      estimator_(nominalRate),
      envelope_(nominalRate),
      timing_(timing) {}

MeasuredTimeline::Placement MeasuredTimeline::place(std::int64_t deviceFrames, Clock::time_point lastFrameAt,
                                                    Clock::time_point placedAt) {
  if (measure(deviceFrames, lastFrameAt)) timeline_.markBreak();
  Placement placement;
  placement.deviceRate = estimator_.rate();
  placement.afterGap = timeline_.afterBreak();
  // The piece lasts its frames at the device's measured rate; fractions of
  // a frame carry over to the next piece.
  const double length = static_cast<double>(deviceFrames) * nominalRate_ / placement.deviceRate;
  const auto before = timeline_.end();
  const double exactStart = placement.afterGap ? 0.0 : exactEnd_;
  // Rounding the running end, not each length, keeps the error from adding up. At 48000 nominal
  // and 48004.8 real, 480 device frames last 479.952: starting from 0, ten pieces get 480 frames
  // each and the eleventh gets 479 (5279.472 rounds to 5279, less 4800).
  placement.frames = std::max<std::int64_t>(0, std::llround(exactStart + length) - before);
  // After a break the timeline picks the start from placedAt, so the old exact end has no say in
  // the length.
  if (placement.afterGap) placement.frames = std::llround(length);
  placement.start = timeline_.place(placement.frames, placedAt);
  // A stream that fell too far behind the clock also jumps.
  placement.afterGap = placement.afterGap || placement.start != before;
  exactEnd_ = placement.afterGap ? static_cast<double>(placement.start) + length : exactEnd_ + length;
  placement.targetEnd = exactEnd_;
  return placement;
}

bool MeasuredTimeline::measure(std::int64_t deviceFrames, Clock::time_point lastFrameAt) {
  if (!measuring_) return false;
  if (timing_ == Timing::asCaptured) return estimator_.add(deviceFrames, lastFrameAt);
  // The estimator hears only of arrivals the envelope gives out, and its verdict on lost time is
  // not passed on in this mode.
  if (const auto arrival = envelope_.add(deviceFrames, lastFrameAt)) estimator_.add(arrival->frames, arrival->at);
  return false;
}

std::optional<std::int64_t> MeasuredTimeline::placeSilenceUntil(Clock::time_point until) {
  const std::int64_t frames = timeline_.lag(until);
  if (frames <= 0) return std::nullopt;
  // Returns where the silence ends, not where it starts.
  return timeline_.place(frames, until - lengthOf(frames, nominalRate_)) + frames;
}

std::int64_t MeasuredTimeline::pause(Clock::duration length) {
  const auto frames = std::llround(std::chrono::duration<double>(length).count() * nominalRate_);
  estimator_.markBreak();
  envelope_.restart();
  // Moves by the same whole frames as the timeline, so the fraction carried between pieces
  // survives the pause.
  exactEnd_ += static_cast<double>(frames);
  return timeline_.extend(frames);
}

void MeasuredTimeline::markBreak() {
  estimator_.markBreak();
  envelope_.restart();
  timeline_.markBreak();
}

void MeasuredTimeline::newDevice() {
  estimator_.reset();
  envelope_.restart();
  timeline_.markBreak();
  // Lets the new device's drift be told once too, when its own estimate settles.
  settledTold_ = false;
}

std::optional<double> MeasuredTimeline::newlySettledDriftPpm() {
  if (settledTold_ || !estimator_.settled()) return std::nullopt;
  settledTold_ = true;
  return estimator_.driftPpm();
}

std::int64_t MeasuredTimeline::deviceFramesIn(std::int64_t frames) const {
  // The inverse of the conversion in place(): 48000 timeline frames at a real rate of 48004.8 are
  // 48005 device frames.
  return static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * estimator_.rate() / nominalRate_));
}

std::string driftNotice(const std::string& subject, double driftPpm) {
  char amount[32];
  std::snprintf(amount, sizeof amount, "%.1f", std::abs(driftPpm));
  return subject + " runs " + amount + " ppm " + (driftPpm < 0 ? "slow" : "fast") +
         " of the system clock; its track is resampled to keep time";
}

}  // namespace tolvar::linuxbackend::timing
