#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fakes/CallLog.h"
#include "platform/AudioHardware.h"

namespace tolvar::fakes {

// A device list with scripted ids, UIDs and statuses. Records
// "hardware.devicesDataSize", "hardware.readDevices <capacity>" and
// "hardware.deviceUID <id>".
class FakeAudioHardware : public platform::AudioHardware {
 public:
  struct Device {
    platform::AudioObjectID id = 0;
    // Absent: the device answers without a UID.
    std::optional<std::string> uid;
    platform::OSStatus uidStatus = platform::noErr;
  };

  explicit FakeAudioHardware(CallLog& log) : log_(log) {}

  // Scripted before the calls they answer.
  std::vector<Device> devices;
  platform::OSStatus sizeStatus = platform::noErr;
  // Reported instead of 4 bytes a device, when set.
  std::optional<std::uint32_t> reportedSize;
  platform::OSStatus readStatus = platform::noErr;

  platform::OSStatus devicesDataSize(std::uint32_t& size) override;
  platform::OSStatus readDevices(std::uint32_t& ioSize, platform::AudioObjectID* ids) override;
  platform::OSStatus deviceUID(platform::AudioObjectID device, std::optional<std::string>& uid) override;

 private:
  CallLog& log_;
};

}  // namespace tolvar::fakes
