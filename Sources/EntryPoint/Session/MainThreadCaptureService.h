#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AudioCaptureService/AudioCaptureService.h"
#include "AudioCaptureService/CapturePlatform.h"

namespace tolvar {

// The driver's handle on the one capture service of a session. The service
// lives on the main executor: it is created there, every call hops there and
// back to the caller's executor, and it is released there when the handle
// goes, so the driver's thread never touches it.
class MainThreadCaptureService {
 public:
  static asio::awaitable<MainThreadCaptureService> create(asio::any_io_executor mainExecutor,
                                                          CapturePlatform platform);
  MainThreadCaptureService(MainThreadCaptureService&&) noexcept = default;
  MainThreadCaptureService& operator=(MainThreadCaptureService&&) = delete;
  ~MainThreadCaptureService();

  asio::awaitable<void> start(bool systemAudio, bool mic, std::optional<std::string> systemPath,
                              std::optional<std::string> micPath, std::optional<std::string> micDeviceUID);
  asio::awaitable<void> stop();
  // Any thread, while start waits: asks it to give up (see
  // AudioCaptureService::abandonStart); returns at once.
  void abandonStart();
  asio::awaitable<void> discardPartialStart();
  // Any thread, without a hop: true once a capture is lost for good and the
  // session has to end by itself.
  bool captureLost() const { return incidents_->sessionMustEnd(); }
  // Any thread: `wake` is called, on the thread that lost it, once a capture
  // is lost for good (see CaptureIncidents::wakeWhenSessionMustEnd).
  void wakeWhenCaptureLost(std::function<void()> wake) { incidents_->wakeWhenSessionMustEnd(std::move(wake)); }
  asio::awaitable<std::int64_t> durationSec();

 private:
  MainThreadCaptureService(asio::any_io_executor mainExecutor, std::unique_ptr<AudioCaptureService> service);

  asio::any_io_executor mainExecutor_;
  std::unique_ptr<AudioCaptureService> service_;
  std::shared_ptr<CaptureIncidents> incidents_;
};

}  // namespace tolvar
