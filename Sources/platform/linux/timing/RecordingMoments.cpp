/*
 * Gives both tracks one moment by keeping the first caller's time until the other track asks.
 * Starts and stops have separate slots under one mutex. A matching second call returns the stored
 * time and empties the slot, while a peek at the stop leaves it there to be taken.
 */
#include "platform/linux/timing/RecordingMoments.h"

namespace tolvar::linuxbackend::timing {

RecordingMoments::Clock::time_point RecordingMoments::start(Track track, Clock::time_point now) {
  std::lock_guard guard(mutex_);
  stops_.reset();
  return shared(starts_, track, now);
}

RecordingMoments::Clock::time_point RecordingMoments::stop(Track track, Clock::time_point now) {
  std::lock_guard guard(mutex_);
  return shared(stops_, track, now);
}

RecordingMoments::Clock::time_point RecordingMoments::shared(std::optional<Proposal>& proposal, Track track,
                                                             Clock::time_point now) {
  if (offered(proposal, track, now)) {
    const auto moment = proposal->moment;
    proposal.reset();
    return moment;
  }
  proposal = Proposal{track, now};
  return now;
}

std::optional<RecordingMoments::Clock::time_point> RecordingMoments::stopProposedTo(Track track,
                                                                                  Clock::time_point now) {
  std::lock_guard guard(mutex_);
  if (!offered(stops_, track, now)) return std::nullopt;
  return stops_->moment;
}

bool RecordingMoments::offered(const std::optional<Proposal>& proposal, Track track, Clock::time_point now) {
  // A moment proposed at 10.0 s is offered up to, but not at, 12.0 s, and not to a caller whose
  // own time is before it.
  return proposal && proposal->track != track && now - proposal->moment < kTogether && proposal->moment <= now;
}

}  // namespace tolvar::linuxbackend::timing
