#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/linux/timing/StreamTimeline.h"

namespace tolvar::linuxbackend::timing {

// The arrivals of a stream whose audio comes in bursts, as an output's
// monitor does (the output renders ahead whenever its device has taken
// enough): a burst may come late, never early, so the piece of each second
// that arrived earliest for the frames before it keeps the device's pace,
// while the others only add jitter. A catch-up burst, as at a stream's
// start, counts as one arrival.
// Not thread-safe: its timeline's stream uses it.
class ArrivalEnvelope {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{1};

  // `frames` delivered since the last arrival given out, the last of them at `at`.
  struct Arrival {
    std::int64_t frames = 0;
    Clock::time_point at;
  };

  explicit ArrivalEnvelope(std::uint32_t nominalRate) : nominalRate_(nominalRate) {}

  // A piece of `frames` frames whose last frame arrived at `at`; the earliest
  // arrival of the window it closes, if it closes one.
  std::optional<Arrival> add(std::int64_t frames, Clock::time_point at);
  // Later arrivals are not measured against earlier ones (time was lost, or
  // the device changed); frames are counted from here.
  void restart() { *this = ArrivalEnvelope(nominalRate_); }

 private:
  struct Candidate {
    std::int64_t frames = 0;  // delivered up to and with it
    Clock::time_point at;
    Clock::time_point firstFrameAt;  // when frame 0 came, at the nominal rate, by this arrival
  };

  std::uint32_t nominalRate_;
  std::int64_t delivered_ = 0;
  std::int64_t givenOut_ = 0;
  std::optional<Clock::time_point> windowStart_;
  std::optional<Candidate> earliest_;
};

}  // namespace tolvar::linuxbackend::timing
