#pragma once

#include <cstdint>

namespace tolvar::platform {

// A rational time stamp: value / timescale seconds.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;

  double seconds() const { return timescale == 0 ? 0.0 : static_cast<double>(value) / timescale; }
  bool operator==(const MediaTime&) const = default;
};

}  // namespace tolvar::platform
