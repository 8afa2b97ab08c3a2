#pragma once

#include <pulse/subscribe.h>

#include <cstdint>

#include "platform/PlatformError.h"

namespace tolvar::linuxbackend {

// What a user of the shared connection hears of the server. Every call runs
// on the sound server's thread with the loop lock held: only hand over.
class PulseConnectionListener {
 public:
  virtual ~PulseConnectionListener() = default;
  // A sink or source came, went or changed, or the server's defaults did.
  virtual void serverDidChange(pa_subscription_event_type_t event, std::uint32_t index) = 0;
  // The server went away; the connection is trying to get it back. Streams
  // of the old context are dead and must be let go.
  virtual void serverWasLost() = 0;
  // A new connection is ready after a loss.
  virtual void serverCameBack() = 0;
  // The server did not come back in time; nothing more follows.
  virtual void serverIsGone(const platform::PlatformError& error) = 0;
};

}  // namespace tolvar::linuxbackend
