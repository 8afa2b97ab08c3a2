/*
 * Builds microphone engines and WAV files, with every engine from one factory on the same server
 * connection and processing executor.
 */
#include "platform/linux/tracks/PulseAudioEngine.h"

#include "platform/linux/wav/SndfileAudioFile.h"

namespace tolvar::linuxbackend::tracks {

PulseAudioEngine::PulseAudioEngine(std::shared_ptr<soundserver::PulseConnection> connection,
                                   TrackProcessing::Executor processing)
    : input_(std::move(connection), std::move(processing)) {}

// Both members are copied, so the engine holds its own reference and the connection lives on
// without the factory.
std::shared_ptr<platform::AudioEngine> PulseAudioEngineFactory::makeEngine() {
  return std::make_shared<PulseAudioEngine>(connection_, processing_);
}

std::shared_ptr<platform::AudioFile> PulseAudioEngineFactory::openFileForWriting(
    const std::string& path, const platform::AudioFormat& settings) {
  return std::make_shared<wav::SndfileAudioFile>(path, settings);
}

}  // namespace tolvar::linuxbackend::tracks
