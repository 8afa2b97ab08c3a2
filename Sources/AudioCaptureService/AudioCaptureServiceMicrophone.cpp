#include <asio/post.hpp>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "AudioCaptureService/AudioCaptureService.h"
#include "AudioCaptureService/TextTrimming.h"

namespace tolvar {

namespace {

constexpr std::uint32_t kInputBus = 0;
constexpr std::uint32_t kTapBufferSize = 1024;

}  // namespace

asio::awaitable<void> AudioCaptureService::startMicrophone(const std::string& outputPath,
                                                           const std::optional<std::string>& micDeviceUID) {
  auto engine = platform_.audioEngines->makeEngine();
  auto& inputNode = engine->inputNode();
  const std::string deviceUID(trimmingWhitespaceAndNewlines(micDeviceUID.value_or("")));
  if (!deviceUID.empty()) {
    selectInputDevice(inputNode, deviceUID);
    logger->info("Using requested microphone device id " + deviceUID);
  }

  // Read after the selection, so the checks and the file follow the chosen device.
  const auto format = inputNode.outputFormat(kInputBus);
  if (format.channelCount == 0 || !(format.sampleRate > 0)) throw CaptureError::micUnavailable();

  std::error_code ignored;
  std::filesystem::remove(outputPath, ignored);
  micFile = platform_.audioEngines->openFileForWriting(outputPath, format);
  micWriter = MicrophoneWriter::make(micFile, format, *logger, incidents_, platform_.background);

  inputNode.removeTap(kInputBus);
  inputNode.installTap(kInputBus, kTapBufferSize, format, micWriter->tap(logger));
  engine->setDelegate(incidents_);
  engine->prepare();
  co_await startEngine(engine);
  micEngine = std::move(engine);
  logger->info("Microphone capture started → " + outputPath);
}

// The engine's start waits for the sound server, so it runs on the
// background executor while the main thread stays free; an abandoned start
// stops the engine, which makes its start give up at once.
asio::awaitable<void> AudioCaptureService::startEngine(std::shared_ptr<platform::AudioEngine> engine) {
  auto started = abandonableWait<>(
      [engine, background = platform_.background](platform::Completion<> done) {
        asio::post(background, [engine, done = std::move(done)]() mutable {
          std::exception_ptr error;
          try {
            engine->start();
          } catch (...) {
            error = std::current_exception();
          }
          // Let go first: the engine's last owner must be the main thread.
          engine.reset();
          done(error);
        });
      },
      [engine] { engine->stop(); });
  co_await std::move(started);
  abandonWait_ = nullptr;
}

}  // namespace tolvar
