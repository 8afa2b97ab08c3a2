#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/CaptureDevice.h"

namespace tolvar::platform {

// The capture-device and permission services of the platform, as the device
// report reads them. Called from one thread at a time (the driver's).
class CaptureDevices {
 public:
  // Raw microphone authorization states; the platform may report others.
  static constexpr long kNotDetermined = 0;
  static constexpr long kRestricted = 1;
  static constexpr long kDenied = 2;
  static constexpr long kAuthorized = 3;

  virtual ~CaptureDevices() = default;

  // The current microphone authorization state as its raw value.
  virtual long microphoneAuthorizationStatus() = 0;
  // Asks the user for microphone access. `completion` runs at most once, on
  // any thread, possibly before this returns or long after the caller has
  // stopped waiting, with whether access was granted.
  virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;
  // Whether the process may capture the screen (and so system audio) now.
  virtual bool preflightScreenCaptureAccess() = 0;
  // Asks for screen-capture access; may prompt, reports nothing back.
  virtual void requestScreenCaptureAccess() = 0;
  // The default audio input device, or null when there is none. It need not
  // be one of discoverMicrophones().
  virtual std::shared_ptr<CaptureDevice> defaultMicrophone() = 0;
  // The built-in and external microphones, in the platform's order,
  // duplicates included.
  virtual std::vector<std::shared_ptr<CaptureDevice>> discoverMicrophones() = 0;
};

}  // namespace tolvar::platform
