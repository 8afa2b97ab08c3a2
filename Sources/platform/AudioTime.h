#pragma once

#include <cstdint>

namespace tolvar::platform {

// When a tapped buffer was captured, in frames since the input started.
struct AudioTime {
  std::uint64_t sampleTime = 0;
};

}  // namespace tolvar::platform
