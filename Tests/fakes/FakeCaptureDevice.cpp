/*
 * Logs each read under the device's own id, so reads of several devices can be told apart.
 */
#include "fakes/FakeCaptureDevice.h"

namespace tolvar::fakes {

std::string FakeCaptureDevice::uniqueID() const {
  log_.record("device.uniqueID " + id_);
  return id_;
}

std::string FakeCaptureDevice::localizedName() const {
  log_.record("device.localizedName " + id_);
  return name_;
}

}  // namespace tolvar::fakes
