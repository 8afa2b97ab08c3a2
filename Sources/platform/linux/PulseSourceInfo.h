#pragma once

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <cstdint>
#include <string>

namespace tolvar::linuxbackend {

// What we keep of one sound-server source (an input, or a sink's monitor).
struct PulseSourceInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  pa_sample_spec sampleSpec{};
  pa_channel_map channelMap{};
  bool isMonitor = false;
};

}  // namespace tolvar::linuxbackend
