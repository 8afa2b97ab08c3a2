#pragma once

#include <cstdint>
#include <string>

namespace tolvar::linuxbackend {

// What we keep of one sound-server sink (an output).
struct PulseSinkInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::string monitorSourceName;
};

}  // namespace tolvar::linuxbackend
