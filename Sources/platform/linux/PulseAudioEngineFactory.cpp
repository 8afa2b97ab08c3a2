/*
 * Makes engines that each hold a reference to the one shared connection, so an engine may outlive
 * its factory. Audio files need only a path and a format.
 */
#include "platform/linux/PulseAudioEngineFactory.h"

#include "platform/linux/PulseAudioEngine.h"
#include "platform/linux/SndfileAudioFile.h"

namespace tolvar::linuxbackend {

std::shared_ptr<platform::AudioEngine> PulseAudioEngineFactory::makeEngine() {
  return std::make_shared<PulseAudioEngine>(connection_);
}

std::shared_ptr<platform::AudioFile> PulseAudioEngineFactory::openFileForWriting(
    const std::string& path, const platform::AudioFormat& settings) {
  return std::make_shared<SndfileAudioFile>(path, settings);
}

}  // namespace tolvar::linuxbackend
