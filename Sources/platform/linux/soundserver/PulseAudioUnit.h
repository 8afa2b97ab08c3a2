#pragma once

#include <optional>
#include <string>

#include "platform/MicrophoneEngine.h"
#include "platform/linux/soundserver/PulseConnection.h"

namespace tolvar::linuxbackend::soundserver {

// The unit under a microphone input: binding it to a device (a source index)
// makes the input record that source, by name, from its next start.
//
// Threads: the caller's; never the loop's own.
class PulseAudioUnit : public platform::AudioUnit {
 public:
  explicit PulseAudioUnit(PulseConnection& connection) : connection_(connection) {}

  // Binds to the source with index `device`. Returns -PA_ERR_NOENTITY when
  // the server has no such source, or the negative libpulse error number
  // when it cannot be asked.
  platform::OSStatus setCurrentDevice(platform::AudioObjectID device) override;

  // The bound source's name; absent until bound (the server's default source).
  const std::optional<std::string>& currentSource() const { return currentSource_; }

 private:
  PulseConnection& connection_;
  std::optional<std::string> currentSource_;
};

}  // namespace tolvar::linuxbackend::soundserver
