#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvar::platform {

// Identifies one audio device to the hardware layer.
using AudioObjectID = std::uint32_t;
// Result of a hardware call: 0 is success, anything else a platform status code.
using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;

// The audio hardware layer's device list. Each call returns a status (noErr on
// success) in the manner of the hardware property calls it stands for.
class AudioHardware {
 public:
  virtual ~AudioHardware() = default;
  // The byte size of the system's device list (4 bytes a device).
  virtual OSStatus devicesDataSize(std::uint32_t& size) = 0;
  // Reads the list into `devices`; `ioSize` is the capacity in bytes on the
  // way in and the bytes written on the way out.
  virtual OSStatus readDevices(std::uint32_t& ioSize, AudioObjectID* devices) = 0;
  // One device's unique id; `uid` is left empty when the device has none.
  virtual OSStatus deviceUID(AudioObjectID device, std::optional<std::string>& uid) = 0;
};

}  // namespace tolvar::platform
