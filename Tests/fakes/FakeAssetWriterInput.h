#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "fakes/CallLog.h"
#include "platform/AssetWriter.h"
#include "platform/MediaFormats.h"

namespace tolvar::fakes {

// An asset writer's audio input. Records "input.realTime true",
// "input.append <value>/<timescale>" (the buffer's presentation time) and
// "input.markAsFinished".
class FakeAssetWriterInput : public platform::AssetWriterInput {
 public:
  FakeAssetWriterInput(CallLog& log, platform::AudioOutputSettings settings, bool ready)
      : log_(log), settings_(settings), ready_(ready) {}

  void setExpectsMediaDataInRealTime(bool realTime) override;
  bool isReadyForMoreMediaData() override { return ready_; }
  bool append(const platform::SampleBuffer& buffer) override;
  void markAsFinished() override;

  const platform::AudioOutputSettings& settings() const { return settings_; }
  // May be changed while buffers are being handled.
  void setReady(bool ready) { ready_ = ready; }
  // From now on each append waits (on the writer's thread) until release(),
  // as on a disk that stalls.
  void holdAppends();
  void release();
  std::size_t appendsBegun() const;

 private:
  CallLog& log_;
  platform::AudioOutputSettings settings_;
  std::atomic<bool> ready_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::size_t begun_ = 0;
};

}  // namespace tolvar::fakes
