#include "platform/linux/soundserver/PulseAudioHardware.h"

#include <pulse/def.h>

#include <algorithm>

namespace tolvar::linuxbackend::soundserver {

platform::OSStatus PulseAudioHardware::currentSources(std::vector<PulseSourceInfo>& sources) {
  try {
    sources = connection_->sources();
    return platform::noErr;
  } catch (const platform::PlatformError& error) {
    return pulseStatus(error);
  }
}

platform::OSStatus PulseAudioHardware::devicesDataSize(std::uint32_t& size) {
  std::vector<PulseSourceInfo> sources;
  const auto status = currentSources(sources);
  if (status == platform::noErr) size = static_cast<std::uint32_t>(sources.size() * sizeof(platform::AudioObjectID));
  return status;
}

platform::OSStatus PulseAudioHardware::readDevices(std::uint32_t& ioSize, platform::AudioObjectID* devices) {
  std::vector<PulseSourceInfo> sources;
  const auto status = currentSources(sources);
  if (status != platform::noErr) return status;
  const auto count = std::min<std::size_t>(ioSize / sizeof(platform::AudioObjectID), sources.size());
  std::transform(sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(count), devices,
                 [](const PulseSourceInfo& source) { return source.index; });
  ioSize = static_cast<std::uint32_t>(count * sizeof(platform::AudioObjectID));
  return platform::noErr;
}

platform::OSStatus PulseAudioHardware::deviceUID(platform::AudioObjectID device, std::optional<std::string>& uid) {
  std::vector<PulseSourceInfo> sources;
  const auto status = currentSources(sources);
  if (status != platform::noErr) return status;
  const auto source = std::find_if(sources.begin(), sources.end(),
                                   [device](const PulseSourceInfo& info) { return info.index == device; });
  if (source == sources.end()) return -PA_ERR_NOENTITY;
  uid = source->name;
  return platform::noErr;
}

platform::OSStatus pulseStatus(const platform::PlatformError& error) {
  const auto code = static_cast<platform::OSStatus>(error.code());
  return code > 0 ? -code : -PA_ERR_UNKNOWN;
}

}  // namespace tolvar::linuxbackend::soundserver
