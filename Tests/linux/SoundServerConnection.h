#pragma once

#include <chrono>
#include <memory>

#include "platform/linux/PulseConnection.h"

namespace tolvar::testing {

// A connection of the backend's own, as main makes one for a run: nothing
// connects before first use. A test of recoveries may shorten the window.
inline std::shared_ptr<linuxbackend::PulseConnection> soundServerConnection(
    std::chrono::milliseconds recoveryWindow = linuxbackend::PulseConnection::kRecoveryWindow) {
  return std::make_shared<linuxbackend::PulseConnection>("tolvar-audio-capture tests",
                                                         linuxbackend::PulseConnection::kConnectTimeout, recoveryWindow);
}

}  // namespace tolvar::testing
