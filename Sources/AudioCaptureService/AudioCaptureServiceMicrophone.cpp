#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "AudioCaptureService/AudioCaptureService.h"
#include "platform/TextTrimming.h"

namespace tolvar {

namespace {

constexpr std::uint32_t kInputBus = 0;
constexpr std::uint32_t kTapBufferSize = 1024;

// Runs on the engine's thread, one buffer at a time. Holds the file itself
// and reaches the log only while the service (the logger's only owner) exists.
platform::AudioTap makeMicrophoneTap(std::weak_ptr<const platform::Logger> weakLogger,
                                     std::shared_ptr<platform::AudioFile> file) {
  return [weakLogger = std::move(weakLogger), file = std::move(file)](const platform::AudioPCMBuffer& buffer,
                                                                      const platform::AudioTime&) {
    const auto logger = weakLogger.lock();
    if (!logger) return;
    try {
      file->write(buffer);
    } catch (const std::exception& error) {
      // The buffer is lost; the recording goes on with the next one.
      logger->error(std::string("Mic write error: ") + error.what());
    }
  };
}

}  // namespace

void AudioCaptureService::startMicrophone(const std::string& outputPath,
                                          const std::optional<std::string>& micDeviceUID) {
  auto engine = platform_.audioEngines->makeEngine();
  auto& inputNode = engine->inputNode();
  const std::string deviceUID(platform::trimmingWhitespaceAndNewlines(micDeviceUID.value_or("")));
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

  inputNode.removeTap(kInputBus);
  inputNode.installTap(kInputBus, kTapBufferSize, format, makeMicrophoneTap(logger, micFile));
  engine->prepare();
  engine->start();
  micEngine = std::move(engine);
  logger->info("Microphone capture started → " + outputPath);
}

}  // namespace tolvar
