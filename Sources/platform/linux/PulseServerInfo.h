#pragma once

#include <string>

namespace tolvar::linuxbackend {

// The server's current defaults; empty when it has none.
struct PulseServerInfo {
  std::string defaultSinkName;
  std::string defaultSourceName;
};

}  // namespace tolvar::linuxbackend
