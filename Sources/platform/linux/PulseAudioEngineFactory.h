#pragma once

#include "platform/AudioEngineFactory.h"

namespace tolvar::linuxbackend {

// Microphone engines on the sound server and WAV files through libsndfile.
class PulseAudioEngineFactory : public platform::AudioEngineFactory {
 public:
  // Connects to the server; without one, an engine that cannot start.
  std::shared_ptr<platform::AudioEngine> makeEngine() override;
  std::shared_ptr<platform::AudioFile> openFileForWriting(const std::string& path,
                                                          const platform::AudioFormat& settings) override;
};

}  // namespace tolvar::linuxbackend
