#pragma once

#include <optional>
#include <string>
#include <vector>

#include "EntryPoint/DeviceReport/MicDevice.h"

namespace tolvar {

// The listing mode's document: microphones, the default input and the two
// permission states. Built once, only to be written.
struct CaptureDeviceReport {
  bool ok = true;
  std::string microphonePermission;  // a word of microphonePermissionWord
  bool screenCapturePermission = false;
  // Both absent when there is no default input.
  std::optional<std::string> defaultMicDeviceId;
  std::optional<std::string> defaultMicDeviceName;
  std::vector<MicDevice> micDevices;  // in the platform's order
};

}  // namespace tolvar
