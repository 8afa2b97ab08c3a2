#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace tolvar::linuxbackend::timing {

// The moments a recording's tracks start from and stop at, so that the
// system file and the microphone file begin at the same instant and end at
// the same instant although their streams start and stop one after the
// other. The first track to start (stop) proposes the moment; the other
// track takes the same one when it comes within kTogether. Each proposal is
// taken once, and only by a track of the other kind.
// Thread-safe.
class RecordingMoments {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Track { system, microphone };

  // Two tracks of one recording start and stop this close together.
  static constexpr std::chrono::seconds kTogether{2};

  // A start begins a recording: a stop proposed before it was an earlier one's.
  Clock::time_point start(Track track, Clock::time_point now);
  Clock::time_point stop(Track track, Clock::time_point now);
  // The stop moment the other track has proposed, which `track` will take
  // if it stopped `now`: the two tracks stop one after the other, and the
  // later keeps nothing after the moment it will end at.
  std::optional<Clock::time_point> stopProposedTo(Track track, Clock::time_point now);

 private:
  struct Proposal {
    Track track;
    Clock::time_point moment;
  };

  // With the mutex held.
  static Clock::time_point shared(std::optional<Proposal>& proposal, Track track, Clock::time_point now);
  static bool offered(const std::optional<Proposal>& proposal, Track track, Clock::time_point now);

  std::mutex mutex_;
  std::optional<Proposal> starts_;
  std::optional<Proposal> stops_;
};

}  // namespace tolvar::linuxbackend::timing
