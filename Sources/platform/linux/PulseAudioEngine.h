#pragma once

#include <memory>

#include "platform/AudioEngine.h"
#include "platform/linux/PulseAudioInputNode.h"
#include "platform/linux/PulseConnection.h"

namespace tolvar::linuxbackend {

// The microphone's engine on the shared sound-server connection: one input
// recording a source. When no server can be reached the engine still exists,
// with an input that has no unit and no format, and start() fails with the
// connection's error.
//
// Threads: the caller's; stop() may come from another thread while start()
// waits, which then fails promptly. The tap runs on the connection's loop.
class PulseAudioEngine : public platform::AudioEngine {
 public:
  explicit PulseAudioEngine(std::shared_ptr<PulseConnection> connection);
  PulseAudioEngine(const PulseAudioEngine&) = delete;
  PulseAudioEngine& operator=(const PulseAudioEngine&) = delete;

  platform::AudioInputNode& inputNode() override { return input_; }
  void setDelegate(std::weak_ptr<platform::AudioEngineDelegate> delegate) override {
    input_.setDelegate(std::move(delegate));
  }
  // Nothing to prepare: the record stream is made by start().
  void prepare() override {}
  // Throws PlatformError when there is no server or the stream cannot run.
  void start() override { input_.startRecording(); }
  void stop() override { input_.stopRecording(); }

 private:
  // Declared first, so the input's stream is gone before the connection.
  std::shared_ptr<PulseConnection> connection_;
  PulseAudioInputNode input_;
};

}  // namespace tolvar::linuxbackend
