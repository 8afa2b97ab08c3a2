/*
 * Logs what the recorder does with its audio input and can stall appends until a test releases
 * them.
 */
#include "fakes/FakeAssetWriterInput.h"

#include <string>

namespace tolvar::fakes {

void FakeAssetWriterInput::setExpectsMediaDataInRealTime(bool realTime) {
  log_.record(realTime ? "input.realTime true" : "input.realTime false");
}

bool FakeAssetWriterInput::append(const platform::SampleBuffer& buffer) {
  {
    std::unique_lock lock(mutex_);
    // Counted before the wait, so a test can see through appendsBegun() that an append is being
    // held. The log entry follows only after release. Waiting gives up the mutex, so the other
    // methods still get in.
    ++begun_;
    released_.wait(lock, [this] { return !held_; });
  }
  log_.record("input.append " + std::to_string(buffer.presentationTime.value) + "/" +
              std::to_string(buffer.presentationTime.timescale));
  return true;
}

void FakeAssetWriterInput::holdAppends() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeAssetWriterInput::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

std::size_t FakeAssetWriterInput::appendsBegun() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

void FakeAssetWriterInput::markAsFinished() { log_.record("input.markAsFinished"); }

}  // namespace tolvar::fakes
