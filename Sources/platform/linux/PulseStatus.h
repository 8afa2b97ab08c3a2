#pragma once

#include "platform/AudioHardwareTypes.h"
#include "platform/PlatformError.h"

namespace tolvar::linuxbackend {

// A sound-server failure as a hardware status: the negative libpulse error
// number, never noErr.
platform::OSStatus pulseStatus(const platform::PlatformError& error);

}  // namespace tolvar::linuxbackend
