#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvar::platform {

// One audio capture device as the device service reports it. Each read asks
// the service again, so callers read a property where they need it.
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  // The stable id that selects this device for recording (--mic-device-id).
  virtual std::string uniqueID() const = 0;
  // The name shown to the user; may hold any text, including invalid UTF-8.
  virtual std::string localizedName() const = 0;
};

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
