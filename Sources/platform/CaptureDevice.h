#pragma once

#include <string>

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

}  // namespace tolvar::platform
