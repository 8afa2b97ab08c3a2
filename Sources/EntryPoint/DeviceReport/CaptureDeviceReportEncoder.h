#pragma once

#include <string>

#include "EntryPoint/DeviceReport/CaptureDeviceReport.h"

namespace tolvar {

// The report as one compact JSON object (no line feed): absent defaults are
// left out, "/" is written as "\/", text outside ASCII as plain UTF-8 and
// control characters escaped. Bytes that are not valid UTF-8 become U+FFFD,
// so a badly named device cannot stop the report. Throws when encoding fails.
std::string encodeCaptureDeviceReport(const CaptureDeviceReport& report);

}  // namespace tolvar
