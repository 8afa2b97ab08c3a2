#include "AudioCaptureService/AudioCaptureService.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>

#include "AudioCaptureService/BackgroundWork.h"
#include "AudioCaptureService/SystemAudioRecorder.h"
#include "platform/Asynchronous.h"

namespace tolvar {

namespace {

constexpr const char* kLogSubsystem = "org.tolvar.audio-capture";
constexpr const char* kLogCategory = "audioCapture";
// A stop still writing to the disk after this long says so.
constexpr std::chrono::seconds kSlowStopNotice{3};

std::string boolWord(bool value) { return value ? "true" : "false"; }

}  // namespace

AudioCaptureService::AudioCaptureService(CapturePlatform platform)
    : platform_(std::move(platform)),
      logger(std::make_shared<const platform::Logger>(platform_.systemLog, kLogSubsystem, kLogCategory)),
      incidents_(std::make_shared<CaptureIncidents>(*logger, platform_.printWarning, platform_.background)) {}

asio::awaitable<void> AudioCaptureService::start(bool systemAudio, bool mic, std::optional<std::string> systemPath,
                                                 std::optional<std::string> micPath,
                                                 std::optional<std::string> micDeviceUID) {
  if (isRecording_) co_return;
  startAbandoned_ = false;
  try {
    if (systemAudio) co_await startSystemAudio(systemPath.value());
    if (mic) co_await startMicrophone(micPath.value(), micDeviceUID);
  } catch (...) {
    abandonWait_ = nullptr;
    if (!startAbandoned_) throw;
  }
  // Whatever the start was doing when the stop came, it is not a recording.
  if (startAbandoned_) throw CaptureError::startAbandoned();
  isRecording_ = true;
  startTime = platform_.clock->now();
  logger->info("Audio capture started (system=" + boolWord(systemAudio) + " mic=" + boolWord(mic) + ")");
}

void AudioCaptureService::abandonStart() {
  startAbandoned_ = true;
  if (const auto abandon = std::exchange(abandonWait_, nullptr)) abandon();
}

asio::awaitable<void> AudioCaptureService::stop() {
  // Cleared before the first wait, so a stop arriving meanwhile returns at once.
  if (!isRecording_) co_return;
  isRecording_ = false;
  co_await stopSystemStream(StopMicrophoneToo::yes);
  const auto finishFailure = co_await finishFiles();
  // The microphone file is complete and worth keeping whatever happened to
  // the system audio: it is closed before any failure is reported.
  co_await stopMicrophone();
  if (const auto failure = recordingFailure(finishFailure)) throw CaptureError::writeFailed(*failure);
  logger->info("Audio capture stopped after " + std::to_string(durationSec()) + "s");
}

// Both writers write out what they hold at once, each on its own queue, so
// the stop waits for the slower of the two, not for both in turn; one that
// keeps it waiting long is told. Returns the recorder's finish error.
asio::awaitable<std::optional<std::string>> AudioCaptureService::finishFiles() {
  const auto mainThread = co_await asio::this_coro::executor;
  asio::steady_timer slow(mainThread, kSlowStopNotice);
  slow.async_wait([this](const std::error_code& error) {
    if (!error) incidents_->notice(slowStopNotice());
  });
  std::optional<std::string> recorderFailure;
  co_await platform::awaitCompletion<>([&](platform::Completion<> done) {
    auto pending = std::make_shared<std::atomic<int>>(2);
    auto finished = [pending, done](std::exception_ptr) {
      if (--*pending == 0) done(nullptr);
    };
    asio::co_spawn(mainThread, finishSystemRecorder(recorderFailure), finished);
    asio::co_spawn(mainThread, finishMicrophoneWriter(), finished);
  });
  slow.cancel();
  co_return recorderFailure;
}

asio::awaitable<void> AudioCaptureService::finishSystemRecorder(std::optional<std::string>& failure) {
  if (!systemRecorder) co_return;
  try {
    co_await systemRecorder->finish();
    systemRecorder.reset();
  } catch (const CaptureError& error) {
    failure = error.message();
  }
}

// The engine has stopped: no piece comes after the ones queued.
asio::awaitable<void> AudioCaptureService::finishMicrophoneWriter() {
  if (!micWriter) co_return;
  co_await micWriter->finish();
  micWriter.reset();
}

// Says how much audio still waits for the disk, the longer of the two queues.
std::string AudioCaptureService::slowStopNotice() const {
  std::chrono::duration<double> queued{0};
  if (systemRecorder) queued = std::max(queued, systemRecorder->queuedTime());
  if (micWriter) queued = std::max(queued, micWriter->queuedTime());
  if (queued.count() < 0.05) return "The disk is slow; still finishing the files before stopping";
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", queued.count());
  return std::string("The disk is slow; still writing the last ") + seconds + " s of audio before stopping";
}

// The first thing that went wrong while recording is what the user needs to
// hear; the recorder's finish error usually follows from it.
std::optional<std::string> AudioCaptureService::recordingFailure(
    const std::optional<std::string>& finishFailure) const {
  if (auto first = incidents_->firstFailure()) return first;
  return finishFailure;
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
  co_await stopMicrophone();
}

std::int64_t AudioCaptureService::durationSec() const {
  if (!startTime) return 0;
  // duration_cast truncates toward zero.
  return std::chrono::duration_cast<std::chrono::seconds>(platform_.clock->now() - *startTime).count();
}

// With `alsoMicrophone`, the microphone's engine stops while the system
// stream stops: each fetches its last audio at the same time, so the stop
// waits once, and the microphone file does not run on past the stop.
asio::awaitable<void> AudioCaptureService::stopSystemStream(StopMicrophoneToo alsoMicrophone) {
  const bool microphoneToo = alsoMicrophone == StopMicrophoneToo::yes;
  if (!systemStream) {
    if (microphoneToo) co_await stopMicrophoneEngine();
    co_return;
  }
  const auto mainThread = co_await asio::this_coro::executor;
  co_await platform::awaitCompletion<>([&](platform::Completion<> done) {
    // A stream or an engine that fails to stop delivers nothing more that we
    // could use; the teardown goes on so the files still get finalised. An
    // engine that failed stays, for stopMicrophone to try again.
    auto stopped = [pending = std::make_shared<std::atomic<int>>(microphoneToo ? 2 : 1), done](std::exception_ptr) {
      if (--*pending == 0) done(nullptr);
    };
    systemStream->stopCapture(stopped);
    if (microphoneToo) asio::co_spawn(mainThread, stopMicrophoneEngine(), stopped);
  });
  systemStream.reset();
}

// The engine stops first: it hands the tap the last piece it holds. Then the
// tap goes. The stop waits for the sound server (the last piece, the drain),
// so both run on the background executor; the engine is let go here, on the
// main thread.
asio::awaitable<void> AudioCaptureService::stopMicrophoneEngine() {
  if (!micEngine) co_return;
  auto stopped = inBackground(platform_.background, [engine = micEngine] {
    engine->stop();
    engine->inputNode().removeTap(0);
  });
  co_await std::move(stopped);
  micEngine.reset();
}

// The writer drains its queue into the file and syncs it.
asio::awaitable<void> AudioCaptureService::stopMicrophone() {
  co_await stopMicrophoneEngine();
  co_await finishMicrophoneWriter();
  micFile.reset();
}

}  // namespace tolvar
