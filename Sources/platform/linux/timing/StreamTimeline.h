#pragma once

#include <chrono>
#include <cstdint>

namespace tolvar::linuxbackend::timing {

// How long `frames` frames last at `rate`, on the monotonic clock.
inline std::chrono::steady_clock::duration lengthOf(std::int64_t frames, double rate) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / rate));
}

// Where each captured chunk belongs on the recording's timeline, in frames
// since the stream's origin. While audio flows it counts frames, so the
// timeline is sample-exact; after a break (a move to another output, an
// overflow, or a stream that has fallen behind the clock) it takes the
// position from the clock instead, so the lost time stays a gap that the
// writer fills with silence. It never goes backwards.
// Not thread-safe: the track uses it with the loop lock held.
class StreamTimeline {
 public:
  using Clock = std::chrono::steady_clock;

  // Falling further behind the clock than this counts as a break even when
  // the server did not report one.
  static constexpr std::chrono::milliseconds kMaxLag{500};
  // The most a drained source may fall short of the stop.
  static constexpr std::chrono::milliseconds kStopShortfall{100};

  StreamTimeline(std::uint32_t rate, Clock::time_point origin);

  Clock::time_point origin() const { return origin_; }
  // Where the next chunk would follow on: the timeline's end.
  std::int64_t end() const { return next_; }
  // Whether the next chunk is placed by the clock (it follows a break).
  bool afterBreak() const { return afterBreak_; }
  // The next chunk follows lost audio: place it by the clock.
  void markBreak() { afterBreak_ = true; }
  // The first frame of a chunk of `frames` frames whose first frame was
  // captured at `capturedAt`; the timeline moves past the chunk.
  std::int64_t place(std::int64_t frames, Clock::time_point capturedAt);
  // `frames` frames nobody captured follow the end, whatever the clock
  // says; returns the new end.
  std::int64_t extend(std::int64_t frames) { return next_ += frames; }
  // How many of a chunk's first frames, captured from `capturedAt` on, came
  // before the origin: audio from before the recording started.
  std::int64_t framesBeforeOrigin(Clock::time_point capturedAt) const {
    return capturedAt < origin_ ? -clockFrame(capturedAt) : 0;
  }
  // Frames from the end of the timeline to `time`; negative when the
  // timeline is ahead of it.
  std::int64_t framesUntil(Clock::time_point time) const { return clockFrame(time) - next_; }
  // Frames from the end of the timeline to `now`: the silence owed while
  // nothing is captured (0 when the timeline is ahead).
  std::int64_t lag(Clock::time_point now) const;
  // Whether a stop at `stopAt` has what it waits for: audio up to it, or
  // all the source had (`sourceDrained`) with a shortfall small enough to be
  // the capture-time estimate's error rather than audio still to come.
  bool reaches(Clock::time_point stopAt, bool sourceDrained) const;

 private:
  std::int64_t clockFrame(Clock::time_point time) const;

  std::uint32_t rate_;
  Clock::time_point origin_;
  std::int64_t next_ = 0;
  bool afterBreak_ = true;
};

}  // namespace tolvar::linuxbackend::timing
