#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AudioCaptureService/CaptureError.h"
#include "AudioCaptureService/CaptureIncidents.h"
#include "AudioCaptureService/CapturePlatform.h"
#include "AudioCaptureService/MicrophoneWriter.h"
#include "platform/Asynchronous.h"
#include "platform/Logging.h"
#include "platform/MicrophoneEngine.h"
#include "platform/SystemAudioCapture.h"

namespace tolvar {

class SystemAudioRecorder;

// The recording engine. Bound to the main thread: construction, start, stop,
// durationSec and the private start operations run only there, so no field
// needs a lock. The platform calls that block (the sound server's answers,
// the microphone engine's start and stop) run on the background executor
// while the main thread serves other work. What happens to the recording while it runs (a write
// failure, an input lost for good) is gathered in `incidents()`, which any
// thread may read.
class AudioCaptureService {
 public:
  using CaptureError = tolvar::CaptureError;

  explicit AudioCaptureService(CapturePlatform platform);
  AudioCaptureService(const AudioCaptureService&) = delete;
  AudioCaptureService& operator=(const AudioCaptureService&) = delete;

  // System audio first, then the microphone; fails with the failing
  // capture's error and rolls nothing back.
  asio::awaitable<void> start(bool systemAudio, bool mic, std::optional<std::string> systemPath,
                              std::optional<std::string> micPath,
                              std::optional<std::string> micDeviceUID);
  // Stream stop, recorder finish, microphone teardown, file release, log.
  // Both files are complete and synced to the disk when it returns. Fails
  // with CaptureError::writeFailed carrying the first failure of the
  // recording (a write, a capture lost), else the recorder's finish error.
  asio::awaitable<void> stop();
  // While start waits (for the sound server, a stream or the engine to
  // start): cuts the wait short, so start fails at once with
  // CaptureError::startAbandoned; what it left running is for
  // discardPartialStart to stop. Does nothing otherwise.
  void abandonStart();
  // After a failed start: stops and finishes whatever the start left running,
  // so no half-written file remains. Errors are swallowed.
  asio::awaitable<void> discardPartialStart();

  // Whole seconds since start completed, truncated; 0 before.
  std::int64_t durationSec() const;
  bool isRecording() const { return isRecording_; }
  const std::shared_ptr<CaptureIncidents>& incidents() const { return incidents_; }

 private:
  asio::awaitable<void> startSystemAudio(const std::string& outputPath);
  asio::awaitable<void> startMicrophone(const std::string& outputPath,
                                        const std::optional<std::string>& micDeviceUID);
  asio::awaitable<void> openFileWhileTheEngineStarts(std::shared_ptr<platform::AudioEngine> engine,
                                                     const std::string& outputPath,
                                                     const platform::AudioFormat& format);
  asio::awaitable<void> startEngine(std::shared_ptr<platform::AudioEngine> engine);
  // A wait of the start that abandonStart() may cut short; `onAbandon` stops
  // what is being waited for.
  template <typename... Values, typename Initiate>
  auto abandonableWait(Initiate initiate, std::function<void()> onAbandon = {});
  asio::awaitable<void> selectInputDevice(std::shared_ptr<platform::AudioEngine> engine, std::string deviceUID);
  enum class StopMicrophoneToo { no, yes };
  asio::awaitable<void> stopSystemStream(StopMicrophoneToo alsoMicrophone = StopMicrophoneToo::no);
  asio::awaitable<void> stopMicrophoneEngine();
  asio::awaitable<void> stopMicrophone();
  asio::awaitable<std::optional<std::string>> finishFiles();
  asio::awaitable<void> finishSystemRecorder(std::optional<std::string>& failure);
  asio::awaitable<void> finishMicrophoneWriter();
  std::string slowStopNotice() const;
  std::optional<std::string> recordingFailure(const std::optional<std::string>& finishFailure) const;

  CapturePlatform platform_;
  // Shared so the microphone tap can hold it weakly: the tap reaches the log
  // only while the service exists, and never keeps the service alive itself.
  std::shared_ptr<const platform::Logger> logger;
  std::shared_ptr<platform::Stream> systemStream;
  std::shared_ptr<SystemAudioRecorder> systemRecorder;
  std::shared_ptr<platform::AudioEngine> micEngine;
  std::shared_ptr<platform::AudioFile> micFile;
  std::shared_ptr<MicrophoneWriter> micWriter;
  std::shared_ptr<CaptureIncidents> incidents_;
  // Set while start waits; abandonStart() calls it.
  std::function<void()> abandonWait_;
  bool startAbandoned_ = false;
  bool isRecording_ = false;
  std::optional<std::chrono::steady_clock::time_point> startTime;
};

// Hoist the result into a named awaitable before co_await when `initiate`
// or `onAbandon` owns something (see awaitCompletion).
template <typename... Values, typename Initiate>
auto AudioCaptureService::abandonableWait(Initiate initiate, std::function<void()> onAbandon) {
  if (startAbandoned_) throw CaptureError::startAbandoned();
  return platform::awaitCompletion<Values...>(
      [this, initiate = std::move(initiate), onAbandon = std::move(onAbandon)](
          platform::Completion<Values...> done) mutable {
        // Whichever comes first resumes the start; the other is ignored.
        abandonWait_ = [done, onAbandon = std::move(onAbandon)] {
          if (onAbandon) onAbandon();
          done(std::make_exception_ptr(CaptureError::startAbandoned()), Values{}...);
        };
        initiate(std::move(done));
      });
}

}  // namespace tolvar
