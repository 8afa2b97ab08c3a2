#pragma once

#include <string>

#include "platform/PlatformError.h"

namespace tolvar::platform {

// Told, on any thread (often the sound server's: only hand over), what happens
// to an engine's input while it runs.
class AudioEngineDelegate {
 public:
  virtual ~AudioEngineDelegate() = default;
  // The input changed by itself and the recording goes on: the device was
  // lost and a fallback or silence stands in, the device came back, the
  // sound server restarted. One readable line for the log.
  virtual void engineDidReportNotice(const std::string& notice) = 0;
  // A finding for the log only, nothing the user need act on (the input
  // device's measured clock drift).
  virtual void engineDidReportMeasurement(const std::string& line) { (void)line; }
  // The engine stopped for good (the sound server is gone and did not come
  // back); no tap call follows.
  virtual void engineDidStopWithError(const PlatformError& error) = 0;
};

}  // namespace tolvar::platform
