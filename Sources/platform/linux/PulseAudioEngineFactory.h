#pragma once

#include <memory>

#include "platform/AudioEngineFactory.h"
#include "platform/linux/PulseConnection.h"

namespace tolvar::linuxbackend {

// Microphone engines on the shared sound-server connection and WAV files
// through libsndfile.
class PulseAudioEngineFactory : public platform::AudioEngineFactory {
 public:
  explicit PulseAudioEngineFactory(std::shared_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}

  // Never waits: the engine connects on first use.
  std::shared_ptr<platform::AudioEngine> makeEngine() override;
  std::shared_ptr<platform::AudioFile> openFileForWriting(const std::string& path,
                                                          const platform::AudioFormat& settings) override;

 private:
  std::shared_ptr<PulseConnection> connection_;
};

}  // namespace tolvar::linuxbackend
