#include "platform/linux/timing/RecordingMoments.h"

namespace tolvar::linuxbackend::timing {

RecordingMoments::Clock::time_point RecordingMoments::shared(std::optional<Proposal>& proposal, Track track,
                                                             Clock::time_point now) {
  std::lock_guard guard(mutex_);
  if (proposal && proposal->track != track && now - proposal->moment < kTogether && proposal->moment <= now) {
    const auto moment = proposal->moment;
    proposal.reset();
    return moment;
  }
  proposal = Proposal{track, now};
  return now;
}

}  // namespace tolvar::linuxbackend::timing
