#pragma once

#include <cstdint>

namespace tolvar::platform {

// Linear PCM sample layouts an input can deliver (interleaved, little endian).
enum class SampleFormat { int16, int24, int32, float32 };

inline std::uint32_t bytesPerSample(SampleFormat format) {
  switch (format) {
    case SampleFormat::int16: return 2;
    case SampleFormat::int24: return 3;
    case SampleFormat::int32: return 4;
    case SampleFormat::float32: return 4;
  }
  return 0;
}

}  // namespace tolvar::platform
