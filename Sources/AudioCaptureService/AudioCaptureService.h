#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "AudioCaptureService/CaptureError.h"
#include "AudioCaptureService/CapturePlatform.h"
#include "platform/AudioEngine.h"
#include "platform/AudioFile.h"
#include "platform/Logger.h"
#include "platform/Stream.h"

namespace tolvar {

class SystemAudioRecorder;

// The recording engine. Bound to the main thread: construction, start, stop,
// durationSec and the private start operations run only there, so no field
// needs a lock.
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
  asio::awaitable<void> stop();
  // After a failed start: stops and finishes whatever the start left running,
  // so no half-written file remains. Errors are swallowed.
  asio::awaitable<void> discardPartialStart();

  // Whole seconds since start completed, truncated; 0 before.
  std::int64_t durationSec() const;
  bool isRecording() const { return isRecording_; }

 private:
  asio::awaitable<void> startSystemAudio(const std::string& outputPath);
  void startMicrophone(const std::string& outputPath, const std::optional<std::string>& micDeviceUID);
  void selectInputDevice(platform::AudioInputNode& inputNode, const std::string& deviceUID);
  platform::AudioObjectID audioDeviceID(const std::string& uid);
  asio::awaitable<void> stopSystemStream();
  void stopMicrophone();

  CapturePlatform platform_;
  // Shared so the microphone tap can hold it weakly: the tap reaches the log
  // only while the service exists, and never keeps the service alive itself.
  std::shared_ptr<const platform::Logger> logger;
  std::shared_ptr<platform::Stream> systemStream;
  std::shared_ptr<SystemAudioRecorder> systemRecorder;
  std::shared_ptr<platform::AudioEngine> micEngine;
  std::shared_ptr<platform::AudioFile> micFile;
  bool isRecording_ = false;
  std::optional<std::chrono::steady_clock::time_point> startTime;
};

}  // namespace tolvar
