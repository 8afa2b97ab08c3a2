#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "AudioCaptureService/AudioCaptureService.h"
#include "AudioCaptureService/BackgroundWork.h"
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
    co_await selectInputDevice(engine, deviceUID);
    logger->info("Using requested microphone device id " + deviceUID);
  }

  // Read after the selection, so the checks and the file follow the chosen
  // device; the sound server answers it, so it is asked in the background.
  auto formatRead =
      inBackground(platform_.background, [engine] { return engine->inputNode().outputFormat(kInputBus); });
  const auto format = co_await std::move(formatRead);
  if (format.channelCount == 0 || !(format.sampleRate > 0)) throw CaptureError::micUnavailable();

  micWriter = MicrophoneWriter::make(format, *logger, incidents_, platform_.background);
  inputNode.removeTap(kInputBus);
  inputNode.installTap(kInputBus, kTapBufferSize, format, micWriter->tap(logger));
  engine->setDelegate(incidents_);
  engine->prepare();
  co_await openFileWhileTheEngineStarts(engine, outputPath, format);
  micEngine = std::move(engine);
  logger->info("Microphone capture started → " + outputPath);
}

// The file is made on the writer's queue while the engine starts: the main
// thread never waits on the disk, and a slow disk does not hold up the
// capture, whose first pieces wait in the queue for the file. A file that
// cannot be made fails the start with its error, the engine stopped; an
// engine that cannot start leaves the new file in micFile.
asio::awaitable<void> AudioCaptureService::openFileWhileTheEngineStarts(std::shared_ptr<platform::AudioEngine> engine,
                                                                        const std::string& outputPath,
                                                                        const platform::AudioFormat& format) {
  const auto mainThread = co_await asio::this_coro::executor;
  std::shared_ptr<platform::AudioFile> file;
  std::exception_ptr fileError;
  std::exception_ptr engineError;
  co_await platform::awaitCompletion<>([&](platform::Completion<> done) {
    auto pending = std::make_shared<std::atomic<int>>(2);
    auto oneDone = [pending, done] {
      if (--*pending == 0) done(nullptr);
    };
    micWriter->openFile(
        [factory = platform_.audioEngines, outputPath, format] {
          std::error_code ignored;
          std::filesystem::remove(outputPath, ignored);
          return factory->openFileForWriting(outputPath, format);
        },
        [&file, &fileError, oneDone](std::exception_ptr error, std::shared_ptr<platform::AudioFile> opened) {
          fileError = error;
          file = std::move(opened);
          oneDone();
        });
    asio::co_spawn(mainThread, startEngine(engine), [&engineError, oneDone](std::exception_ptr error) {
      engineError = error;
      oneDone();
    });
  });
  if (fileError) {
    micWriter.reset();
    auto stopped = inBackground(platform_.background, [engine] {
      engine->stop();
      engine->inputNode().removeTap(kInputBus);
    });
    co_await std::move(stopped);
    std::rethrow_exception(fileError);
  }
  micFile = std::move(file);
  if (engineError) std::rethrow_exception(engineError);
}

// The engine's start waits for the sound server, so it runs on the
// background executor while the main thread stays free; an abandoned start
// stops the engine there too, which makes its start give up at once. Both
// hand the engine back to the main thread, its last owner.
asio::awaitable<void> AudioCaptureService::startEngine(std::shared_ptr<platform::AudioEngine> engine) {
  const auto mainThread = co_await asio::this_coro::executor;
  auto started = abandonableWait<>(
      [engine, background = platform_.background, mainThread](platform::Completion<> done) {
        runInBackground(background, mainThread, [engine] { engine->start(); }, std::move(done));
      },
      [engine, background = platform_.background, mainThread] {
        // The start has given up already; what this stop reports changes nothing.
        runInBackground(background, mainThread, [engine] { engine->stop(); }, [](std::exception_ptr) {});
      });
  co_await std::move(started);
  abandonWait_ = nullptr;
}

}  // namespace tolvar
