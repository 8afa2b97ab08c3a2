/*
 * Turns clock times into whole frames since the origin and compares them with a running count of
 * placed frames. Only placing a chunk moves that count here; the lag and the stop test just read
 * it.
 */
#include "platform/linux/timing/StreamTimeline.h"

#include <algorithm>
#include <cmath>

namespace tolvar::linuxbackend::timing {

StreamTimeline::StreamTimeline(std::uint32_t rate, Clock::time_point origin) : rate_(rate), origin_(origin) {}

std::int64_t StreamTimeline::place(std::int64_t frames, Clock::time_point capturedAt) {
  const std::int64_t byClock = clockFrame(capturedAt);
  const std::int64_t maxLag = clockFrame(origin_ + kMaxLag);
  // At 48000 Hz the limit is 24000 frames: a lag of exactly that still follows on, one more jumps
  // to the clock.
  if (afterBreak_ || byClock - next_ > maxLag) next_ = std::max(next_, byClock);
  afterBreak_ = false;
  const std::int64_t start = next_;
  next_ += frames;
  return start;
}

std::int64_t StreamTimeline::lag(Clock::time_point now) const { return std::max<std::int64_t>(0, clockFrame(now) - next_); }

bool StreamTimeline::reaches(Clock::time_point stopAt, bool sourceDrained) const {
  const std::int64_t shortfall = lag(stopAt);
  return shortfall == 0 || (sourceDrained && shortfall <= clockFrame(origin_ + kStopShortfall));
}

std::int64_t StreamTimeline::clockFrame(Clock::time_point time) const {
  const std::chrono::duration<double> elapsed = time - origin_;
  // Floor keeps times before the origin negative: half a frame early is -1, where truncation would
  // give 0.
  return static_cast<std::int64_t>(std::floor(elapsed.count() * rate_));
}

}  // namespace tolvar::linuxbackend::timing
