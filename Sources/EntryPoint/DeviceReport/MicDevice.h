#pragma once

#include <string>

namespace tolvar {

// One microphone of the device report.
struct MicDevice {
  std::string id;  // the value --mic-device-id expects
  std::string name;
  bool isDefault = false;  // id equals the default input's id
};

}  // namespace tolvar
