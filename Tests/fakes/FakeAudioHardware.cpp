/*
 * Answers device queries from a scripted list: a size, the ids that fit the caller's room, and the
 * UID of a given id. Failures return early and leave the output arguments untouched.
 */
#include "fakes/FakeAudioHardware.h"

#include <algorithm>

namespace tolvar::fakes {

platform::OSStatus FakeAudioHardware::devicesDataSize(std::uint32_t& size) {
  log_.record("hardware.devicesDataSize");
  if (sizeStatus != platform::noErr) return sizeStatus;
  size = reportedSize.value_or(static_cast<std::uint32_t>(devices.size() * sizeof(platform::AudioObjectID)));
  return platform::noErr;
}

platform::OSStatus FakeAudioHardware::readDevices(std::uint32_t& ioSize, platform::AudioObjectID* ids) {
  log_.record("hardware.readDevices " + std::to_string(ioSize));
  if (readStatus != platform::noErr) return readStatus;
  // Whole ids only, and no more than the caller has room for: with three devices and an ioSize of
  // 10, 10 / 4 gives 2 ids and ioSize comes back as 8.
  const auto count = std::min<std::size_t>(ioSize / sizeof(platform::AudioObjectID), devices.size());
  for (std::size_t i = 0; i < count; ++i) ids[i] = devices[i].id;
  ioSize = static_cast<std::uint32_t>(count * sizeof(platform::AudioObjectID));
  return platform::noErr;
}

platform::OSStatus FakeAudioHardware::deviceUID(platform::AudioObjectID device, std::optional<std::string>& uid) {
  log_.record("hardware.deviceUID " + std::to_string(device));
  const auto found =
      std::find_if(devices.begin(), devices.end(), [device](const Device& entry) { return entry.id == device; });
  // An id not in the list fails, while a listed device without a UID succeeds with an absent uid.
  if (found == devices.end()) return -1;
  if (found->uidStatus != platform::noErr) return found->uidStatus;
  uid = found->uid;
  return platform::noErr;
}

}  // namespace tolvar::fakes
