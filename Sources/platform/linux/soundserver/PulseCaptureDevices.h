#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/CaptureDevices.h"
#include "platform/linux/soundserver/PulseConnection.h"

namespace tolvar::linuxbackend::soundserver {

// One sound-server source as a capture device, as it was when listed: the
// source name is its unique id, the description its display name.
class PulseCaptureDevice final : public platform::CaptureDevice {
 public:
  explicit PulseCaptureDevice(const PulseSourceInfo& source) : name_(source.name), description_(source.description) {}

  std::string uniqueID() const override { return name_; }
  std::string localizedName() const override { return description_; }

 private:
  std::string name_;
  std::string description_;
};

// Capture devices and permissions on the sound server. There is no prompt on
// Linux: the microphone counts as authorized when the server accepts our
// connection, denied when it refuses access, restricted when none is
// reachable; screen capture (system audio) is allowed when a sink's monitor
// can be recorded. The shared connection is made on first use, so a run that
// never lists devices never connects.
//
// Threads: one caller at a time (the driver's). Queries on a connected server
// that fails to answer throw PlatformError.
class PulseCaptureDevices final : public platform::CaptureDevices {
 public:
  explicit PulseCaptureDevices(std::shared_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}

  long microphoneAuthorizationStatus() override;
  // Completes at once, on the calling thread, with the current state.
  void requestMicrophoneAccess(std::function<void(bool granted)> completion) override;
  bool preflightScreenCaptureAccess() override;
  // Nothing to ask: access follows from what the server offers.
  void requestScreenCaptureAccess() override {}
  // The server's default source, which may be a monitor; null without a
  // server, without a default, or when the default names no existing source.
  std::shared_ptr<platform::CaptureDevice> defaultMicrophone() override;
  // The sources that are not monitors, in index order.
  std::vector<std::shared_ptr<platform::CaptureDevice>> discoverMicrophones() override;

 private:
  // The connection; throws the first connect's PlatformError when the server
  // could not be reached or refused us.
  PulseConnection& connection();
  // False when connection() throws: then the interface's answers say "no server".
  bool reachable();

  std::shared_ptr<PulseConnection> connection_;
  bool attempted_ = false;
  std::optional<platform::PlatformError> connectError_;
};

}  // namespace tolvar::linuxbackend::soundserver
