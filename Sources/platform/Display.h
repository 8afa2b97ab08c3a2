#pragma once

#include <cstdint>

namespace tolvar::platform {

// A capturable display; on Linux the one display stands for the default output.
struct Display {
  std::uint32_t displayID = 0;
};

}  // namespace tolvar::platform
