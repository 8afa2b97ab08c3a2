/*
 * Fills one set of services with the shared fakes, so a test can go on scripting them here after
 * handing it out.
 */
#include "fakes/FakeCapturePlatform.h"

namespace tolvar::fakes {

CapturePlatform FakeCapturePlatform::platform(asio::any_io_executor background) {
  CapturePlatform platform;
  platform.screenCapture = screenCapture;
  platform.assetWriters = assetWriters;
  platform.audioEngines = audioEngines;
  platform.audioHardware = audioHardware;
  platform.systemLog = systemLog;
  platform.clock = clock;
  platform.background = std::move(background);
  // Holds a raw this, so this object must outlive every use of the returned printWarning.
  platform.printWarning = [this](const std::string& line) { log.record("warning " + line); };
  return platform;
}

}  // namespace tolvar::fakes
