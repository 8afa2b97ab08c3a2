/*
 * Turns a source index into the source's name and keeps that; a failed lookup leaves the earlier
 * binding untouched.
 */
#include "platform/linux/soundserver/PulseAudioUnit.h"

#include "platform/linux/soundserver/PulseAudioHardware.h"

namespace tolvar::linuxbackend::soundserver {

platform::OSStatus PulseAudioUnit::setCurrentDevice(platform::AudioObjectID device) {
  return pulseStatusOf([&] { currentSource_ = sourceWithIndex(connection_.sources(), device).name; });
}

}  // namespace tolvar::linuxbackend::soundserver
