/*
 * Each error's text is built once, at construction, from the case it carries, so message() and
 * what() only hand out a stored string.
 */
#include "AudioCaptureService/CaptureError.h"

namespace tolvar {

namespace {

// std::visit needs an overload for every alternative of Case; a new case without one does not
// compile.
struct MessageOf {
  std::string operator()(const CaptureError::WriteFailed& e) const { return e.text; }
  std::string operator()(const CaptureError::MicDeviceNotFound& e) const {
    return "Requested microphone device was not found: " + e.deviceID;
  }
  std::string operator()(const CaptureError::MicDeviceSelectionFailed& e) const {
    return "Failed to select microphone device (OSStatus " + std::to_string(e.status) + ")";
  }
  std::string operator()(const CaptureError::NoDisplays&) const {
    return "No displays available (needed for ScreenCaptureKit audio)";
  }
  std::string operator()(const CaptureError::MicUnavailable&) const {
    return "No audio input device available for microphone capture";
  }
  std::string operator()(const CaptureError::StartAbandoned&) const {
    return "Stop requested before the capture had started";
  }
};

}  // namespace

// The text is read from case_, not from the moved-from errorCase, so case_ must stay declared
// before message_.
CaptureError::CaptureError(Case errorCase)
    : case_(std::move(errorCase)), message_(std::visit(MessageOf{}, case_)) {}

}  // namespace tolvar
