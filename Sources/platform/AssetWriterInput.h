#pragma once

#include "platform/SampleBuffer.h"

namespace tolvar::platform {

// The audio input of an asset writer. Called only from the recorder's queue.
class AssetWriterInput {
 public:
  virtual ~AssetWriterInput() = default;
  virtual void setExpectsMediaDataInRealTime(bool realTime) = 0;
  virtual bool isReadyForMoreMediaData() = 0;
  // False when the buffer was refused; the writer's error then tells why.
  virtual bool append(const SampleBuffer& buffer) = 0;
  virtual void markAsFinished() = 0;
};

}  // namespace tolvar::platform
