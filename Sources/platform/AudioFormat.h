#pragma once

#include <cstdint>

#include "platform/SampleFormat.h"

namespace tolvar::platform {

// An input's format; it doubles as the settings a file is opened with.
struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  SampleFormat sampleFormat = SampleFormat::float32;

  std::uint32_t bytesPerFrame() const { return channelCount * bytesPerSample(sampleFormat); }
  bool operator==(const AudioFormat&) const = default;
};

}  // namespace tolvar::platform
