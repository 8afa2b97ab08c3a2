/*
 * Answers device queries by asking the server for its source list afresh on each call and
 * translating the result into the caller's buffer or string. The work runs inside pulseStatusOf,
 * so a PlatformError thrown by the connection or by the lookup becomes a negative status instead
 * of leaving the method.
 */
#include "platform/linux/soundserver/PulseAudioHardware.h"

#include <pulse/def.h>
#include <pulse/error.h>

#include <algorithm>
#include <string>

namespace tolvar::linuxbackend::soundserver {

platform::OSStatus PulseAudioHardware::devicesDataSize(std::uint32_t& size) {
  return pulseStatusOf([&] {
    size = static_cast<std::uint32_t>(connection_->sources().size() * sizeof(platform::AudioObjectID));
  });
}

platform::OSStatus PulseAudioHardware::readDevices(std::uint32_t& ioSize, platform::AudioObjectID* devices) {
  return pulseStatusOf([&] {
    const auto sources = connection_->sources();
    // Whole ids only, and no more than there are sources: with 4-byte ids, an ioSize of 10 and
    // three sources, 10 / 4 gives 2, so two ids are written and ioSize becomes 8.
    const auto count = std::min<std::size_t>(ioSize / sizeof(platform::AudioObjectID), sources.size());
    std::transform(sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(count), devices,
                   [](const PulseSourceInfo& source) { return source.index; });
    ioSize = static_cast<std::uint32_t>(count * sizeof(platform::AudioObjectID));
  });
}

platform::OSStatus PulseAudioHardware::deviceUID(platform::AudioObjectID device, std::optional<std::string>& uid) {
  return pulseStatusOf([&] { uid = sourceWithIndex(connection_->sources(), device).name; });
}

PulseSourceInfo sourceWithIndex(const std::vector<PulseSourceInfo>& sources, platform::AudioObjectID device) {
  const auto source = std::find_if(sources.begin(), sources.end(),
                                   [device](const PulseSourceInfo& info) { return info.index == device; });
  if (source == sources.end()) {
    throw platform::PlatformError("pulse.context", PA_ERR_NOENTITY,
                                  "No source " + std::to_string(device) + ": " + pa_strerror(PA_ERR_NOENTITY));
  }
  return *source;
}

platform::OSStatus pulseStatus(const platform::PlatformError& error) {
  const auto code = static_cast<platform::OSStatus>(error.code());
  // A code of zero or below, negated, would read as success or as a positive status, so it becomes
  // -PA_ERR_UNKNOWN.
  return code > 0 ? -code : -PA_ERR_UNKNOWN;
}

}  // namespace tolvar::linuxbackend::soundserver
