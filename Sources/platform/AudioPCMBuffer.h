#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/AudioFormat.h"

namespace tolvar::platform {

// Captured frames, interleaved in `format`. The bytes belong to the caller and
// are valid only for the duration of the call that passes the buffer.
struct AudioPCMBuffer {
  AudioFormat format;
  std::uint32_t frameLength = 0;
  std::span<const std::byte> data;
};

}  // namespace tolvar::platform
