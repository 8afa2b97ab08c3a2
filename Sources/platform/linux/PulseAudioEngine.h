#pragma once

#include <memory>
#include <optional>

#include "platform/AudioEngine.h"
#include "platform/PlatformError.h"
#include "platform/linux/PulseAudioInputNode.h"
#include "platform/linux/PulseConnection.h"

namespace tolvar::linuxbackend {

// The microphone's engine: its own connection to the sound server and one
// input recording a source. When no server can be reached the engine still
// exists, with an input that has no unit and no format, and start() fails
// with the connection's error.
//
// Threads: the caller's (main) thread; the tap runs on the connection's loop.
class PulseAudioEngine : public platform::AudioEngine {
 public:
  PulseAudioEngine();
  PulseAudioEngine(const PulseAudioEngine&) = delete;
  PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

  platform::AudioInputNode& inputNode() override { return input_; }
  void setDelegate(std::weak_ptr<platform::AudioEngineDelegate> delegate) override { delegate_ = std::move(delegate); }
  // Nothing to prepare: the record stream is made by start().
  void prepare() override {}
  // Throws PlatformError when there is no server or the stream cannot run.
  void start() override;
  void stop() override { input_.stopRecording(); }

 private:
  std::optional<platform::PlatformError> connectError_;
  std::weak_ptr<platform::AudioEngineDelegate> delegate_;
  // Declared before the input, so the input's stream is gone before the loop stops.
  std::unique_ptr<PulseConnection> connection_;
  PulseAudioInputNode input_;
};

}  // namespace tolvar::linuxbackend
