#pragma once

#include <memory>

#include "platform/SampleBuffer.h"
#include "platform/StreamOutputType.h"

namespace tolvar::platform {

// Receives a stream's buffers, on the queue it was registered with, one at a
// time and in capture order.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void streamDidOutputSampleBuffer(std::shared_ptr<const SampleBuffer> buffer,
                                           StreamOutputType type) = 0;
};

}  // namespace tolvar::platform
