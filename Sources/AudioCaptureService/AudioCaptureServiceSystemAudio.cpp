#include <algorithm>
#include <filesystem>
#include <system_error>

#include "AudioCaptureService/AudioCaptureService.h"
#include "AudioCaptureService/BackgroundWork.h"
#include "AudioCaptureService/SystemAudioRecorder.h"

namespace tolvar {

namespace {

// The display with the smallest id; the first listed wins a tie.
platform::Display chooseDisplay(const std::vector<platform::Display>& displays) {
  if (displays.empty()) throw CaptureError::noDisplays();
  return *std::ranges::min_element(displays, {}, &platform::Display::displayID);
}

// Only the audio matters: the picture is as small and as rare as the stream allows.
platform::StreamConfiguration audioOnlyConfiguration() {
  platform::StreamConfiguration configuration;
  configuration.width = 2;
  configuration.height = 2;
  configuration.minimumFrameInterval = platform::MediaTime{1, 1};
  configuration.capturesAudio = true;
  configuration.sampleRate = 44100;
  configuration.channelCount = 1;
  return configuration;
}

}  // namespace

// Runs on the main thread. Fails with the platform's error, noDisplays or the
// recorder's creation error; whatever it stored before failing stays stored.
asio::awaitable<void> AudioCaptureService::startSystemAudio(const std::string& outputPath) {
  auto contentWait = abandonableWait<platform::ShareableContent>(
      [this](platform::Completion<platform::ShareableContent> done) {
        platform_.screenCapture->getShareableContent(std::move(done));
      });
  const auto content = co_await std::move(contentWait);
  abandonWait_ = nullptr;
  const platform::ContentFilter filter{chooseDisplay(content.displays), {}};
  const auto configuration = audioOnlyConfiguration();

  // The recorder's writer makes its file, header and all: disk work, which
  // runs on the background executor while the main thread stays free.
  auto made = inBackground(platform_.background, [outputPath, logger = *logger, writers = platform_.assetWriters,
                                                  background = platform_.background, incidents = incidents_] {
    std::error_code ignored;  // nothing there, or not removable: the writer reports what matters
    std::filesystem::remove(outputPath, ignored);
    return SystemAudioRecorder::make(outputPath, logger, *writers, background, incidents);
  });
  systemRecorder = co_await std::move(made);
  auto stream = platform_.screenCapture->makeStream(filter, configuration, systemRecorder);
  stream->addStreamOutput(systemRecorder, platform::StreamOutputType::audio, systemRecorder->queue());
  systemStream = stream;
  // An abandoned start leaves the stream to discardPartialStart, whose stop
  // ends the pending start as well.
  auto started = abandonableWait<>([stream](platform::Completion<> done) { stream->startCapture(std::move(done)); });
  co_await std::move(started);
  abandonWait_ = nullptr;
  logger->info("System audio capture started → " + outputPath);
}

}  // namespace tolvar
