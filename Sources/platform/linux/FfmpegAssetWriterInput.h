#pragma once

#include <memory>

#include "platform/AssetWriterInput.h"
#include "platform/AudioOutputSettings.h"

namespace tolvar::linuxbackend {

class FfmpegAssetWriter;

// The audio input of an FfmpegAssetWriter: what to encode to, and the door
// through which buffers reach the writer once it has been added to one.
// Called only from the recorder's queue.
class FfmpegAssetWriterInput : public platform::AssetWriterInput {
 public:
  explicit FfmpegAssetWriterInput(const platform::AudioOutputSettings& settings);

  const platform::AudioOutputSettings& settings() const { return settings_; }
  // Called by the writer that adds this input.
  void attach(std::weak_ptr<FfmpegAssetWriter> writer);

  void setExpectsMediaDataInRealTime(bool realTime) override;
  // True while the writer is writing and the input has not been marked as finished.
  bool isReadyForMoreMediaData() override;
  bool append(const platform::SampleBuffer& buffer) override;
  void markAsFinished() override;

 private:
  platform::AudioOutputSettings settings_;
  std::weak_ptr<FfmpegAssetWriter> writer_;
  bool finished_ = false;
};

}  // namespace tolvar::linuxbackend
