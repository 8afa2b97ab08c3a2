/*
 * Keeps at most one tap, which a test feeds through deliver(). The tap and its format change
 * together under one mutex, so installing, removing and delivering may happen on different
 * threads.
 */
#include "fakes/FakeAudioInputNode.h"

#include <string>

namespace tolvar::fakes {

FakeAudioInputNode::FakeAudioInputNode(CallLog& log, const Script& script)
    : log_(log), script_(script), unit_(log, script.selectionStatus) {}

platform::AudioUnit* FakeAudioInputNode::audioUnit() {
  log_.record("node.audioUnit");
  return script_.hasAudioUnit ? &unit_ : nullptr;
}

platform::AudioFormat FakeAudioInputNode::outputFormat(std::uint32_t bus) {
  log_.record("node.outputFormat " + std::to_string(bus));
  return script_.format;
}

void FakeAudioInputNode::removeTap(std::uint32_t bus) {
  log_.record("node.removeTap " + std::to_string(bus));
  std::lock_guard lock(mutex_);
  tap_ = nullptr;
  tapFormat_.reset();
}

void FakeAudioInputNode::installTap(std::uint32_t bus, std::uint32_t bufferSize, const platform::AudioFormat& format,
                                    platform::AudioTap tap) {
  log_.record("node.installTap " + std::to_string(bus) + " " + std::to_string(bufferSize));
  std::lock_guard lock(mutex_);
  tap_ = std::move(tap);
  tapFormat_ = format;
}

bool FakeAudioInputNode::deliver(const platform::AudioPCMBuffer& buffer) {
  // The tap is copied under the lock but called outside it, so it may remove or replace itself
  // without a deadlock. A delivery that already has its copy can still run after removeTap()
  // returns.
  platform::AudioTap tap;
  {
    std::lock_guard lock(mutex_);
    tap = tap_;
  }
  if (!tap) return false;
  tap(buffer);
  return true;
}

std::optional<platform::AudioFormat> FakeAudioInputNode::tapFormat() const {
  std::lock_guard lock(mutex_);
  return tapFormat_;
}

}  // namespace tolvar::fakes
