/*
 * Stores written bytes in memory under a mutex, while a test on another thread can hold writers
 * back and count them. The frame total is logged before the lock is taken, so a held write already
 * shows in the log.
 */
#include "fakes/FakeAudioFile.h"

#include "platform/PlatformError.h"

namespace tolvar::fakes {

FakeAudioFile::FakeAudioFile(CallLog& log, std::string path, platform::AudioFormat settings, Script script)
    : log_(log), path_(std::move(path)), settings_(settings), script_(std::move(script)) {}

FakeAudioFile::~FakeAudioFile() { log_.record("file.close " + path_); }

void FakeAudioFile::write(std::span<const platform::AudioPCMBuffer> buffers) {
  std::uint64_t frames = 0;
  for (const auto& buffer : buffers) frames += buffer.frameLength;
  log_.record("file.write " + std::to_string(frames));
  std::unique_lock lock(mutex_);
  // Counted before the wait, which gives up the mutex, so writesBegun() can tell a test that a
  // writer has arrived.
  ++begun_;
  released_.wait(lock, [this] { return !held_; });
  // Failures use up a number too: with failingWrites {1}, write 0 is stored, write 1 throws and
  // stores nothing, write 2 is stored.
  if (script_.failingWrites.contains(writes_++)) throw platform::PlatformError("fake.file", 28, kWriteFailure);
  for (const auto& buffer : buffers) contents_.insert(contents_.end(), buffer.data.begin(), buffer.data.end());
}

void FakeAudioFile::finish() {
  log_.record("file.finish " + path_);
  if (script_.finishError) throw platform::PlatformError("fake.file", 5, *script_.finishError);
}

void FakeAudioFile::holdWrites() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeAudioFile::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

std::size_t FakeAudioFile::writesBegun() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

std::vector<std::byte> FakeAudioFile::contents() const {
  std::lock_guard lock(mutex_);
  return contents_;
}

}  // namespace tolvar::fakes
