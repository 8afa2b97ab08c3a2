#pragma once

#include <cstdint>

#include "platform/AudioFormat.h"
#include "platform/AudioTap.h"
#include "platform/AudioUnit.h"

namespace tolvar::platform {

// An engine's input: the system's default input until its unit is bound.
class AudioInputNode {
 public:
  virtual ~AudioInputNode() = default;
  // The underlying unit, or null when there is none (no sound server).
  virtual AudioUnit* audioUnit() = 0;
  // The format the input delivers; 0 channels when there is no input.
  virtual AudioFormat outputFormat(std::uint32_t bus) = 0;
  // Afterwards no tap is left on the bus and the old tap is not called again.
  virtual void removeTap(std::uint32_t bus) = 0;
  virtual void installTap(std::uint32_t bus, std::uint32_t bufferSize, const AudioFormat& format,
                          AudioTap tap) = 0;
};

}  // namespace tolvar::platform
