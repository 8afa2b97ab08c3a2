#pragma once

#include <chrono>
#include <memory>

#include "platform/linux/soundserver/PulseConnection.h"

namespace tolvar::testing {

// A connection of the backend's own, as main makes one for a run: nothing
// connects before first use. A test of recoveries may shorten the window.
inline std::shared_ptr<linuxbackend::soundserver::PulseConnection> soundServerConnection(
    std::chrono::milliseconds recoveryWindow = linuxbackend::soundserver::PulseConnection::kRecoveryWindow) {
  using linuxbackend::soundserver::PulseConnection;
  return std::make_shared<PulseConnection>(
      linuxbackend::soundserver::PulseClientIdentity{"tolvar-audio-capture tests", "org.tolvar.audio-capture.tests",
                                                     "audio-input-microphone"},
      PulseConnection::kConnectTimeout, recoveryWindow);
}

}  // namespace tolvar::testing
