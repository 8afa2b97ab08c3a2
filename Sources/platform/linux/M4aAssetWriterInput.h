#pragma once

#include <memory>

#include "platform/AssetWriterInput.h"
#include "platform/AudioOutputSettings.h"

namespace tolvar::linuxbackend {

class M4aAssetWriter;

// The audio input of an M4aAssetWriter: what to encode to, and the door
// through which buffers reach the writer once it has been added to one.
// Called only from the recorder's queue.
class M4aAssetWriterInput : public platform::AssetWriterInput {
 public:
  explicit M4aAssetWriterInput(const platform::AudioOutputSettings& settings);

  const platform::AudioOutputSettings& settings() const { return settings_; }
  // Called by the writer that adds this input.
  void attach(std::weak_ptr<M4aAssetWriter> writer);

  void setExpectsMediaDataInRealTime(bool realTime) override;
  // True while the writer is writing and the input has not been marked as finished.
  bool isReadyForMoreMediaData() override;
  bool append(const platform::SampleBuffer& buffer) override;
  void markAsFinished() override;

 private:
  platform::AudioOutputSettings settings_;
  std::weak_ptr<M4aAssetWriter> writer_;
  bool finished_ = false;
};

}  // namespace tolvar::linuxbackend
