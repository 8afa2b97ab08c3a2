#pragma once

#include <chrono>
#include <cstdio>

#include "EntryPoint/DeviceReport/CaptureDeviceReport.h"
#include "EntryPoint/DeviceReport/DeviceReportPlatform.h"

namespace tolvar {

// The listing mode: optionally asks for the microphone and screen-capture
// permissions, then writes the device and permission report as one JSON line.
// Runs on the driver's thread and keeps no state between calls.
class DeviceReport {
 public:
  // The longest wait for the user's answer to the microphone request.
  static constexpr std::chrono::seconds kMicrophoneAnswerWait{8};

  explicit DeviceReport(DeviceReportPlatform platform);

  // Writes the report and one line feed to `out`, and nothing else. Blocks
  // for up to kMicrophoneAnswerWait when asking. Throws, having written
  // nothing, when the report cannot be encoded; throws std::system_error
  // when it cannot be written, so a lost report never passes for success.
  void printMicDevicesJson(bool requestPermissions, std::FILE* out = stdout) const;

  // Asks for microphone access only while the state is not determined, then
  // waits for the answer until kMicrophoneAnswerWait after the request
  // returned. A later answer is harmless. Never fails.
  void requestMicrophoneAccessIfNeeded() const;

 private:
  void requestPermissions() const;
  CaptureDeviceReport gatherReport() const;

  DeviceReportPlatform platform_;
};

}  // namespace tolvar
