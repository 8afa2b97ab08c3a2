#pragma once

#include <string>

namespace tolvar::linuxbackend {

// What the log says once a device's clock has been measured, e.g. "The
// microphone "Desk Microphone" runs 41.2 ppm fast of the system clock; its
// track is resampled to keep time". `subject` names the device.
std::string driftNotice(const std::string& subject, double driftPpm);

}  // namespace tolvar::linuxbackend
