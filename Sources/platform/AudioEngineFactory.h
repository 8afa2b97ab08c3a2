#pragma once

#include <memory>
#include <string>

#include "platform/AudioEngine.h"
#include "platform/AudioFile.h"
#include "platform/AudioFormat.h"

namespace tolvar::platform {

// Creates the microphone's engine and file.
class AudioEngineFactory {
 public:
  virtual ~AudioEngineFactory() = default;
  // A new engine, not running, every time.
  virtual std::shared_ptr<AudioEngine> makeEngine() = 0;
  // Opens `path` for writing in the container its extension names (".wav" is
  // WAV) at `settings`; throws PlatformError when it cannot.
  virtual std::shared_ptr<AudioFile> openFileForWriting(const std::string& path,
                                                        const AudioFormat& settings) = 0;
};

}  // namespace tolvar::platform
