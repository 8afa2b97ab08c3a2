#pragma once

#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/CallLog.h"
#include "platform/MicrophoneEngine.h"

namespace tolvar::fakes {

// A file that keeps what is written to it in memory. Records
// "file.write <frames>" for each write, its buffers' frames together (also
// a failing one), "file.finish
// <path>" and "file.close <path>" when its last owner lets it go. Writes
// may be held back until a test lets them through. Safe from any thread.
class FakeAudioFile : public platform::AudioFile {
 public:
  struct Script {
    // Zero-based numbers of the writes that fail with kWriteFailure.
    std::set<std::size_t> failingWrites;
    // finish() fails with this text.
    std::optional<std::string> finishError;
  };
  static constexpr const char* kWriteFailure = "No space left on device";

  FakeAudioFile(CallLog& log, std::string path, platform::AudioFormat settings, Script script);
  ~FakeAudioFile() override;

  void write(std::span<const platform::AudioPCMBuffer> buffers) override;
  using platform::AudioFile::write;
  void finish() override;

  // From now on each write waits (on the writer's thread) until release().
  void holdWrites();
  void release();
  // The number of writes begun so far, failing and waiting ones included.
  std::size_t writesBegun() const;

  const platform::AudioFormat& settings() const { return settings_; }
  // The bytes of every write that succeeded, in order.
  std::vector<std::byte> contents() const;

 private:
  CallLog& log_;
  std::string path_;
  platform::AudioFormat settings_;
  Script script_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::size_t writes_ = 0;
  std::size_t begun_ = 0;
  std::vector<std::byte> contents_;
};

}  // namespace tolvar::fakes
