#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "platform/MediaFormats.h"

namespace tolvar::linuxbackend::timing {

// Interleaved little-endian PCM in a device's format, to and from floats in
// [-1, 1] for processing. int16 and int24 come back bit for bit; int32 keeps
// the 24 bits a float holds (below any converter's noise floor); floats out
// of range are clipped on the way back to an integer format, never wrapped.
std::vector<float> pcmToFloat(platform::SampleFormat format, std::span<const std::byte> pcm);
std::vector<std::byte> floatToPcm(platform::SampleFormat format, std::span<const float> samples);

}  // namespace tolvar::linuxbackend::timing
