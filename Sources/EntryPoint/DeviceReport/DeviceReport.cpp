#include "EntryPoint/DeviceReport/DeviceReport.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "EntryPoint/DeviceReport/CaptureDeviceReportEncoder.h"
#include "EntryPoint/DeviceReport/MicrophonePermissionWord.h"

namespace tolvar {

namespace {

// One write and a flush, so the reader sees the whole line or an error is
// raised (a full disk behind --log-file, a closed pipe).
void writeLine(std::FILE* out, const std::string& text) {
  const std::string line = text + "\n";
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot write the device report");
  }
}

}  // namespace

DeviceReport::DeviceReport(DeviceReportPlatform platform) : platform_(std::move(platform)) {}

void DeviceReport::printMicDevicesJson(bool requestPermissions, std::FILE* out) const {
  if (requestPermissions) this->requestPermissions();
  writeLine(out, encodeCaptureDeviceReport(gatherReport()));
}

void DeviceReport::requestMicrophoneAccessIfNeeded() const {
  auto& devices = *platform_.devices;
  if (devices.microphoneAuthorizationStatus() != platform::CaptureDevices::kNotDetermined) return;
  auto semaphore = platform_.makeSemaphore();
  // The completion owns its reference: it may run after the wait gave up.
  devices.requestMicrophoneAccess([semaphore](bool) { semaphore->signal(); });
  semaphore->waitUntil(platform_.clock->now() + kMicrophoneAnswerWait);
}

void DeviceReport::requestPermissions() const {
  requestMicrophoneAccessIfNeeded();
  // The screen-capture answer is not awaited: the report shows the state as
  // the platform reports it afterwards.
  if (!platform_.devices->preflightScreenCaptureAccess()) platform_.devices->requestScreenCaptureAccess();
}

CaptureDeviceReport DeviceReport::gatherReport() const {
  auto& devices = *platform_.devices;
  const auto defaultDevice = devices.defaultMicrophone();
  std::optional<std::string> defaultId;
  if (defaultDevice) defaultId = defaultDevice->uniqueID();

  CaptureDeviceReport report;
  for (const auto& device : devices.discoverMicrophones()) {
    // Members are read in order: id, name, then the id for the comparison.
    report.micDevices.push_back(MicDevice{device->uniqueID(), device->localizedName(), defaultId == device->uniqueID()});
  }
  report.microphonePermission = microphonePermissionWord(devices.microphoneAuthorizationStatus());
  report.screenCapturePermission = devices.preflightScreenCaptureAccess();
  if (defaultDevice) {
    report.defaultMicDeviceId = defaultId;
    report.defaultMicDeviceName = defaultDevice->localizedName();
  }
  return report;
}

}  // namespace tolvar
