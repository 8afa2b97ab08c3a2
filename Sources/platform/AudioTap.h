#pragma once

#include <functional>

#include "platform/AudioPCMBuffer.h"
#include "platform/AudioTime.h"

namespace tolvar::platform {

// Called for each captured buffer, one at a time, in capture order, on the
// engine's own thread.
using AudioTap = std::function<void(const AudioPCMBuffer&, const AudioTime&)>;

}  // namespace tolvar::platform
