/*
 * Maps the four known authorization constants to fixed words; the state arrives as a plain long,
 * so the default branch still gives other values a word.
 */
#include "EntryPoint/DeviceReport/MicrophonePermissionWord.h"

#include "platform/CaptureDevices.h"

namespace tolvar {

std::string microphonePermissionWord(long rawStatus) {
  using platform::CaptureDevices;
  switch (rawStatus) {
    case CaptureDevices::kNotDetermined:
      return "not_determined";
    case CaptureDevices::kRestricted:
      return "restricted";
    case CaptureDevices::kDenied:
      return "denied";
    case CaptureDevices::kAuthorized:
      return "authorized";
    default:
      return "unknown";
  }
}

}  // namespace tolvar
