#pragma once

#include "platform/AudioHardwareTypes.h"

namespace tolvar::platform {

// The unit under an input node; binding it to a device makes the input
// record that device from then on.
class AudioUnit {
 public:
  virtual ~AudioUnit() = default;
  // Sets the unit's current device (global scope, element 0).
  virtual OSStatus setCurrentDevice(AudioObjectID device) = 0;
};

}  // namespace tolvar::platform
