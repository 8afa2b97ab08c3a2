/*
 * Negates a sound-server error code, so 5 becomes -5; zero or less becomes -PA_ERR_UNKNOWN.
 */
#include "platform/linux/PulseStatus.h"

#include <pulse/def.h>

namespace tolvar::linuxbackend {

platform::OSStatus pulseStatus(const platform::PlatformError& error) {
  const auto code = static_cast<platform::OSStatus>(error.code());
  return code > 0 ? -code : -PA_ERR_UNKNOWN;
}

}  // namespace tolvar::linuxbackend
