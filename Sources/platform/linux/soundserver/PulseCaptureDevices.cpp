/*
 * Answers permission and device questions on top of one remembered connect attempt. The device and
 * screen queries check reachable() first and return false, null or an empty list when that attempt
 * failed. Past that check they ask the server for its current sources, sinks or defaults, and a
 * failure of those requests is thrown to the caller.
 */
#include "platform/linux/soundserver/PulseCaptureDevices.h"

#include <pulse/def.h>

#include <algorithm>

namespace tolvar::linuxbackend::soundserver {

// Tried once: the answer, success or failure, holds for the run.
PulseConnection& PulseCaptureDevices::connection() {
  if (!attempted_) {
    // Set before the attempt, so that a failure is remembered too and later calls rethrow it
    // without waiting for another connect.
    attempted_ = true;
    try {
      connection_->connect();
    } catch (const platform::PlatformError& error) {
      connectError_ = error;
    }
  }
  if (connectError_) throw *connectError_;
  return *connection_;
}

// The permission follows from how the first connect went.
long PulseCaptureDevices::microphoneAuthorizationStatus() {
  try {
    connection();
    return kAuthorized;
  } catch (const platform::PlatformError& error) {
    return error.code() == PA_ERR_ACCESS ? kDenied : kRestricted;
  }
}

bool PulseCaptureDevices::reachable() { return microphoneAuthorizationStatus() == kAuthorized; }

void PulseCaptureDevices::requestMicrophoneAccess(std::function<void(bool granted)> completion) {
  completion(microphoneAuthorizationStatus() == kAuthorized);
}

bool PulseCaptureDevices::preflightScreenCaptureAccess() {
  if (!reachable()) return false;
  const auto sources = connection().sources();
  const auto sinks = connection().sinks();
  // A sink counts only when the source list holds its monitor, matched by name; with no sinks the
  // answer is false.
  return std::any_of(sinks.begin(), sinks.end(), [&](const PulseSinkInfo& sink) {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const PulseSourceInfo& source) { return source.name == sink.monitorSourceName; });
  });
}

std::shared_ptr<platform::CaptureDevice> PulseCaptureDevices::defaultMicrophone() {
  if (!reachable()) return nullptr;
  const auto defaultName = connection().serverInfo().defaultSourceName;
  if (defaultName.empty()) return nullptr;
  const auto sources = connection().sources();
  // The default's name and the list come from separate requests, so the source may have gone in
  // between; that yields null.
  const auto found = std::find_if(sources.begin(), sources.end(),
                                  [&](const PulseSourceInfo& source) { return source.name == defaultName; });
  return found == sources.end() ? nullptr : std::make_shared<PulseCaptureDevice>(*found);
}

std::vector<std::shared_ptr<platform::CaptureDevice>> PulseCaptureDevices::discoverMicrophones() {
  std::vector<std::shared_ptr<platform::CaptureDevice>> microphones;
  if (!reachable()) return microphones;
  for (const auto& source : connection().sources()) {
    if (!source.isMonitor) microphones.push_back(std::make_shared<PulseCaptureDevice>(source));
  }
  return microphones;
}

}  // namespace tolvar::linuxbackend::soundserver
