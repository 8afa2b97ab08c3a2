#include "AudioCaptureService/AudioCaptureService.h"

#include <exception>

#include "AudioCaptureService/SystemAudioRecorder.h"
#include "platform/AwaitCompletion.h"

namespace tolvar {

namespace {

constexpr const char* kLogSubsystem = "org.tolvar.audio-capture";
constexpr const char* kLogCategory = "audioCapture";

std::string boolWord(bool value) { return value ? "true" : "false"; }

}  // namespace

AudioCaptureService::AudioCaptureService(CapturePlatform platform)
    : platform_(std::move(platform)),
      logger(std::make_shared<const platform::Logger>(platform_.systemLog, kLogSubsystem, kLogCategory)) {}

asio::awaitable<void> AudioCaptureService::start(bool systemAudio, bool mic, std::optional<std::string> systemPath,
                                                 std::optional<std::string> micPath,
                                                 std::optional<std::string> micDeviceUID) {
  if (isRecording_) co_return;
  if (systemAudio) co_await startSystemAudio(systemPath.value());
  if (mic) startMicrophone(micPath.value(), micDeviceUID);
  isRecording_ = true;
  startTime = platform_.clock->now();
  logger->info("Audio capture started (system=" + boolWord(systemAudio) + " mic=" + boolWord(mic) + ")");
}

asio::awaitable<void> AudioCaptureService::stop() {
  // Cleared before the first wait, so a stop arriving meanwhile returns at once.
  if (!isRecording_) co_return;
  isRecording_ = false;
  co_await stopSystemStream();
  if (systemRecorder) {
    std::exception_ptr finishError;
    try {
      co_await systemRecorder->finish();
      systemRecorder.reset();
    } catch (const CaptureError&) {
      finishError = std::current_exception();
    }
    if (finishError) {
      // The microphone file is still complete and worth keeping: close it
      // before reporting the system-audio failure.
      stopMicrophone();
      std::rethrow_exception(finishError);
    }
  }
  stopMicrophone();
  logger->info("Audio capture stopped after " + std::to_string(durationSec()) + "s");
}

asio::awaitable<void> AudioCaptureService::discardPartialStart() {
  co_await stopSystemStream();
  if (systemRecorder) {
    try {
      co_await systemRecorder->finish();
    } catch (const CaptureError&) {
      // The start has already failed with its own error; this one adds nothing.
    }
    systemRecorder.reset();
  }
  stopMicrophone();
}

std::int64_t AudioCaptureService::durationSec() const {
  if (!startTime) return 0;
  // duration_cast truncates toward zero.
  return std::chrono::duration_cast<std::chrono::seconds>(platform_.clock->now() - *startTime).count();
}

asio::awaitable<void> AudioCaptureService::stopSystemStream() {
  if (!systemStream) co_return;
  try {
    co_await platform::awaitCompletion<>(
        [this](platform::Completion<> done) { systemStream->stopCapture(std::move(done)); });
  } catch (const std::exception&) {
    // A stream that fails to stop delivers nothing more that we could use;
    // the teardown goes on so the files still get finalised.
  }
  systemStream.reset();
}

void AudioCaptureService::stopMicrophone() {
  // The tap goes first, so nothing writes to the file once the engine stops.
  if (micEngine) {
    micEngine->inputNode().removeTap(0);
    micEngine->stop();
    micEngine.reset();
  }
  micFile.reset();
}

}  // namespace tolvar
