#pragma once

#include <memory>

#include "platform/AudioEngineDelegate.h"
#include "platform/AudioInputNode.h"

namespace tolvar::platform {

// Takes audio from one input and hands it to the input's tap.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  // The same node for the engine's whole life.
  virtual AudioInputNode& inputNode() = 0;
  // Before start: who hears of input changes and failures while it runs.
  virtual void setDelegate(std::weak_ptr<AudioEngineDelegate> delegate) = 0;
  virtual void prepare() = 0;
  // Throws PlatformError when the engine cannot run.
  virtual void start() = 0;
  // Afterwards no tap call is running or will run.
  virtual void stop() = 0;
};

}  // namespace tolvar::platform
