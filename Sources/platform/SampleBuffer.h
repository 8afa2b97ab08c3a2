#pragma once

#include <cstdint>
#include <vector>

#include "platform/MediaTime.h"

namespace tolvar::platform {

// One buffer delivered by a capture stream: interleaved float32 PCM at the
// stream's configured rate and channel count, with its presentation time.
struct SampleBuffer {
  bool dataReady = true;
  MediaTime presentationTime{};
  std::uint32_t sampleRate = 0;
  std::uint32_t channelCount = 0;
  std::vector<float> samples;

  std::uint32_t frameCount() const {
    return channelCount == 0 ? 0 : static_cast<std::uint32_t>(samples.size() / channelCount);
  }
};

}  // namespace tolvar::platform
