#pragma once

#include <string>

#include "platform/PlatformError.h"

namespace tolvar::platform {

// Told, on any thread, when a stream stops because of an error, or when it
// recovers by itself from a change worth a line in the log.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void streamDidStopWithError(const PlatformError& error) = 0;
  // The stream goes on after a change (the sound server restarted, ...).
  virtual void streamDidReportNotice(const std::string& notice) { (void)notice; }
  // A line for the log only, not a warning (the output's measured clock drift).
  virtual void streamDidReportMeasurement(const std::string& line) { (void)line; }
};

}  // namespace tolvar::platform
