#pragma once

#include <string>

#include "fakes/CallLog.h"
#include "platform/CaptureDevices.h"

namespace tolvar::fakes {

// A capture device with a scripted id and name. Records each read as
// "device.uniqueID <id>" or "device.localizedName <id>".
class FakeCaptureDevice : public platform::CaptureDevice {
 public:
  FakeCaptureDevice(CallLog& log, std::string id, std::string name)
      : log_(log), id_(std::move(id)), name_(std::move(name)) {}

  std::string uniqueID() const override;
  std::string localizedName() const override;

 private:
  CallLog& log_;
  std::string id_;
  std::string name_;
};

}  // namespace tolvar::fakes
