#pragma once

#include <string>

#include "platform/CaptureDevice.h"
#include "platform/linux/PulseSourceInfo.h"

namespace tolvar::linuxbackend {

// One sound-server source as a capture device, as it was when listed: the
// source name is its unique id, the description its display name.
class PulseCaptureDevice final : public platform::CaptureDevice {
 public:
  explicit PulseCaptureDevice(const PulseSourceInfo& source) : name_(source.name), description_(source.description) {}

  std::string uniqueID() const override { return name_; }
  std::string localizedName() const override { return description_; }

 private:
  std::string name_;
  std::string description_;
};

}  // namespace tolvar::linuxbackend
