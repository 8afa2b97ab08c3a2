#include "platform/linux/soundserver/PulseAudioUnit.h"

#include <pulse/def.h>

#include <algorithm>

#include "platform/linux/soundserver/PulseAudioHardware.h"

namespace tolvar::linuxbackend::soundserver {

platform::OSStatus PulseAudioUnit::setCurrentDevice(platform::AudioObjectID device) {
  try {
    const auto sources = connection_.sources();
    const auto source = std::find_if(sources.begin(), sources.end(),
                                     [device](const PulseSourceInfo& info) { return info.index == device; });
    if (source == sources.end()) return -PA_ERR_NOENTITY;
    currentSource_ = source->name;
    return platform::noErr;
  } catch (const platform::PlatformError& error) {
    return pulseStatus(error);
  }
}

}  // namespace tolvar::linuxbackend::soundserver
