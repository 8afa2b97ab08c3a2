#pragma once

#include <chrono>
#include <functional>

#include "AudioCaptureService/CapturePlatform.h"

namespace tolvar {

// Prints the device and permission report on standard output; may throw.
using MicDevicesJsonPrinter = std::function<void(bool requestPermissions)>;

// What a session takes from the composition root (main, or a test). The
// executors are runCommand's: it fills in `capture.background` (and
// `capture.printWarning`, standard error) itself.
struct SessionPlatform {
  CapturePlatform capture;
  MicDevicesJsonPrinter printMicDevicesJson;
  // The wait between two passes of the wait loop.
  std::chrono::steady_clock::duration pollInterval = std::chrono::seconds(1);
};

}  // namespace tolvar
