/*
 * Logs the device id, then gives the same scripted status whatever the device is.
 */
#include "fakes/FakeAudioUnit.h"

#include <string>

namespace tolvar::fakes {

platform::OSStatus FakeAudioUnit::setCurrentDevice(platform::AudioObjectID device) {
  log_.record("unit.setCurrentDevice " + std::to_string(device));
  return status_;
}

}  // namespace tolvar::fakes
