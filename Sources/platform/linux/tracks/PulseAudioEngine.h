#pragma once

#include <memory>

#include "platform/MicrophoneEngine.h"
#include "platform/linux/soundserver/PulseConnection.h"
#include "platform/linux/tracks/PulseAudioInputNode.h"

namespace tolvar::linuxbackend::tracks {

// The microphone's engine on the shared sound-server connection: one input
// recording a source. When no server can be reached the engine still exists,
// with an input that has no unit and no format, and start() fails with the
// connection's error.
//
// Threads: the caller's; stop() may come from another thread while start()
// waits, which then fails promptly. The tap runs on the processing thread.
class PulseAudioEngine : public platform::AudioEngine {
 public:
  PulseAudioEngine(std::shared_ptr<soundserver::PulseConnection> connection, TrackProcessing::Executor processing);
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
  PulseAudioInputNode input_;
};

// Microphone engines on the shared sound-server connection and WAV files
// through libsndfile.
class PulseAudioEngineFactory : public platform::AudioEngineFactory {
 public:
  PulseAudioEngineFactory(std::shared_ptr<soundserver::PulseConnection> connection,
                          TrackProcessing::Executor processing)
      : connection_(std::move(connection)), processing_(std::move(processing)) {}

  // Never waits: the engine connects on first use.
  std::shared_ptr<platform::AudioEngine> makeEngine() override;
  std::shared_ptr<platform::AudioFile> openFileForWriting(const std::string& path,
                                                          const platform::AudioFormat& settings) override;

 private:
  std::shared_ptr<soundserver::PulseConnection> connection_;
  TrackProcessing::Executor processing_;
};

}  // namespace tolvar::linuxbackend::tracks
