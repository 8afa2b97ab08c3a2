#include "platform/linux/soundserver/PulseCaptureDevices.h"

#include <pulse/def.h>

#include <algorithm>

namespace tolvar::linuxbackend::soundserver {

// Tried once: the answer holds for the run.
PulseConnection* PulseCaptureDevices::connection() {
  if (!attempted_) {
    attempted_ = true;
    try {
      connection_->connect();
      connected_ = true;
    } catch (const platform::PlatformError& error) {
      connectError_ = error.code();
    }
  }
  return connected_ ? connection_.get() : nullptr;
}

long PulseCaptureDevices::microphoneAuthorizationStatus() {
  if (connection()) return kAuthorized;
  return connectError_ == PA_ERR_ACCESS ? kDenied : kRestricted;
}

void PulseCaptureDevices::requestMicrophoneAccess(std::function<void(bool granted)> completion) {
  completion(microphoneAuthorizationStatus() == kAuthorized);
}

bool PulseCaptureDevices::preflightScreenCaptureAccess() {
  auto* server = connection();
  if (!server) return false;
  const auto sources = server->sources();
  const auto sinks = server->sinks();
  return std::any_of(sinks.begin(), sinks.end(), [&](const PulseSinkInfo& sink) {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const PulseSourceInfo& source) { return source.name == sink.monitorSourceName; });
  });
}

std::shared_ptr<platform::CaptureDevice> PulseCaptureDevices::defaultMicrophone() {
  auto* server = connection();
  if (!server) return nullptr;
  const auto defaultName = server->serverInfo().defaultSourceName;
  if (defaultName.empty()) return nullptr;
  const auto sources = server->sources();
  const auto found = std::find_if(sources.begin(), sources.end(),
                                  [&](const PulseSourceInfo& source) { return source.name == defaultName; });
  return found == sources.end() ? nullptr : std::make_shared<PulseCaptureDevice>(*found);
}

std::vector<std::shared_ptr<platform::CaptureDevice>> PulseCaptureDevices::discoverMicrophones() {
  std::vector<std::shared_ptr<platform::CaptureDevice>> microphones;
  auto* server = connection();
  if (!server) return microphones;
  for (const auto& source : server->sources()) {
    if (!source.isMonitor) microphones.push_back(std::make_shared<PulseCaptureDevice>(source));
  }
  return microphones;
}

}  // namespace tolvar::linuxbackend::soundserver
