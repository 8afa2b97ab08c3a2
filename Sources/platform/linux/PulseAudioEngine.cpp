#include "platform/linux/PulseAudioEngine.h"

namespace tolvar::linuxbackend {

namespace {

std::unique_ptr<PulseConnection> connectOrKeepError(std::optional<platform::PlatformError>& error) {
  try {
    return PulseConnection::connect("tolvar-audio-capture microphone");
  } catch (const platform::PlatformError& connectError) {
    error = connectError;
    return nullptr;
  }
}

}  // namespace

PulseAudioEngine::PulseAudioEngine() : connection_(connectOrKeepError(connectError_)), input_(connection_.get()) {}

void PulseAudioEngine::start() {
  if (!connection_) throw *connectError_;
  input_.startRecording();
}

}  // namespace tolvar::linuxbackend
