#pragma once

#include <memory>

#include "platform/Completion.h"
#include "platform/SerialQueue.h"
#include "platform/StreamOutput.h"
#include "platform/StreamOutputType.h"

namespace tolvar::platform {

// A capture stream of the computer's audio output. It holds its output and
// delegate weakly: a released recorder is simply no longer called.
class Stream {
 public:
  virtual ~Stream() = default;
  // Throws PlatformError when the output cannot be registered.
  virtual void addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                               SerialQueue queue) = 0;
  // Each completion runs exactly once, on any thread.
  virtual void startCapture(Completion<> completion) = 0;
  virtual void stopCapture(Completion<> completion) = 0;
};

}  // namespace tolvar::platform
