#pragma once

#include <memory>
#include <vector>

#include "platform/AudioHardware.h"
#include "platform/PlatformError.h"
#include "platform/linux/soundserver/PulseConnection.h"

namespace tolvar::linuxbackend::soundserver {

// The device list: every source of the sound server (monitors included), in
// index order. A device's id is the source index and its UID the source
// name. Statuses are negative libpulse error numbers; a server with no
// sources lists nothing, with success.
//
// Uses the shared connection, which connects on first use and again after
// the server went away. Threads: one caller at a time, never the loop's own
// thread.
class PulseAudioHardware : public platform::AudioHardware {
 public:
  explicit PulseAudioHardware(std::shared_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}

  platform::OSStatus devicesDataSize(std::uint32_t& size) override;
  platform::OSStatus readDevices(std::uint32_t& ioSize, platform::AudioObjectID* devices) override;
  platform::OSStatus deviceUID(platform::AudioObjectID device, std::optional<std::string>& uid) override;

 private:
  std::shared_ptr<PulseConnection> connection_;
};

// The source with index `device` among `sources`. Throws PlatformError
// PA_ERR_NOENTITY when there is none.
PulseSourceInfo sourceWithIndex(const std::vector<PulseSourceInfo>& sources, platform::AudioObjectID device);

// A sound-server failure as a hardware status: the negative libpulse error
// number, never noErr.
platform::OSStatus pulseStatus(const platform::PlatformError& error);

// Where the backend meets the hardware statuses: runs `call` and returns
// noErr, or the status of the PlatformError it threw.
template <typename Call>
platform::OSStatus pulseStatusOf(Call call) {
  try {
    call();
    return platform::noErr;
  } catch (const platform::PlatformError& error) {
    return pulseStatus(error);
  }
}

}  // namespace tolvar::linuxbackend::soundserver
