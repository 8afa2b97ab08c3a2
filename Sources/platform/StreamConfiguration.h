#pragma once

#include <cstdint>

#include "platform/MediaTime.h"

namespace tolvar::platform {

// Picture size and frame interval are kept for fidelity but have no effect on
// Linux (there is no video); sample rate and channel count are honoured.
struct StreamConfiguration {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  MediaTime minimumFrameInterval{};
  bool capturesAudio = false;
  std::uint32_t sampleRate = 48000;
  std::uint32_t channelCount = 2;
};

}  // namespace tolvar::platform
