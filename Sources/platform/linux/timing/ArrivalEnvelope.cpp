/*
 * Thins a stream's arrivals to one per window, the one that puts frame 0 earliest at the nominal
 * rate.
 */
#include "platform/linux/timing/ArrivalEnvelope.h"

namespace tolvar::linuxbackend::timing {

std::optional<ArrivalEnvelope::Arrival> ArrivalEnvelope::add(std::int64_t frames, Clock::time_point at) {
  delivered_ += frames;
  const Candidate candidate{delivered_, at, at - lengthOf(delivered_, nominalRate_)};
  std::optional<Arrival> closed;
  // The piece that closes a window is not compared within it: it opens the next one as its first
  // candidate.
  if (windowStart_ && at - *windowStart_ >= kWindow) {
    closed = Arrival{earliest_->frames - givenOut_, earliest_->at};
    givenOut_ = earliest_->frames;
    earliest_.reset();
  }
  if (!earliest_) windowStart_ = at;
  if (!earliest_ || candidate.firstFrameAt < earliest_->firstFrameAt) earliest_ = candidate;
  return closed;
}

}  // namespace tolvar::linuxbackend::timing
