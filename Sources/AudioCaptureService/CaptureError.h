#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <variant>

namespace tolvar {

// The capture engine's error: one of six cases, each with a fixed message
// that the driver prints after "Error starting capture: ".
class CaptureError : public std::exception {
 public:
  struct WriteFailed { std::string text; };
  struct MicDeviceNotFound { std::string deviceID; };
  struct MicDeviceSelectionFailed { std::int32_t status; };
  struct NoDisplays {};
  struct MicUnavailable {};
  // A stop was asked for while the start still waited.
  struct StartAbandoned {};
  using Case = std::variant<WriteFailed, MicDeviceNotFound, MicDeviceSelectionFailed, NoDisplays, MicUnavailable,
                            StartAbandoned>;

  static CaptureError writeFailed(std::string text) { return CaptureError(WriteFailed{std::move(text)}); }
  static CaptureError micDeviceNotFound(std::string deviceID) {
    return CaptureError(MicDeviceNotFound{std::move(deviceID)});
  }
  static CaptureError micDeviceSelectionFailed(std::int32_t status) {
    return CaptureError(MicDeviceSelectionFailed{status});
  }
  static CaptureError noDisplays() { return CaptureError(NoDisplays{}); }
  static CaptureError micUnavailable() { return CaptureError(MicUnavailable{}); }
  static CaptureError startAbandoned() { return CaptureError(StartAbandoned{}); }

  const Case& which() const { return case_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  explicit CaptureError(Case errorCase);

  Case case_;
  std::string message_;
};

}  // namespace tolvar
