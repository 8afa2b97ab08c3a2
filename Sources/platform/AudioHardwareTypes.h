#pragma once

#include <cstdint>

namespace tolvar::platform {

// Identifies one audio device to the hardware layer.
using AudioObjectID = std::uint32_t;
// Result of a hardware call: 0 is success, anything else a platform status code.
using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;

}  // namespace tolvar::platform
