/*
 * Answers device and permission queries from public fields. A microphone request parks its
 * completion, and answerMicrophone() takes it out and runs it, called by the request itself or
 * later by a test.
 */
#include "fakes/FakeCaptureDevices.h"

namespace tolvar::fakes {

std::shared_ptr<FakeCaptureDevice> FakeCaptureDevices::device(std::string id, std::string name) {
  return std::make_shared<FakeCaptureDevice>(log_, std::move(id), std::move(name));
}

void FakeCaptureDevices::answerMicrophone(bool granted) {
  std::function<void(bool)> completion;
  {
    std::lock_guard lock(mutex_);
    microphoneStatus = granted ? kAuthorized : kDenied;
    // A moved-from function is left in an unspecified state, so it is cleared by hand; a second
    // answer then finds nothing to run.
    completion = std::move(heldCompletion_);
    heldCompletion_ = nullptr;
  }
  // Outside the lock, so the completion may read the status or ask again.
  if (completion) completion(granted);
}

long FakeCaptureDevices::microphoneAuthorizationStatus() {
  log_.record("mic.status");
  std::lock_guard lock(mutex_);
  return microphoneStatus;
}

void FakeCaptureDevices::requestMicrophoneAccess(std::function<void(bool granted)> completion) {
  log_.record("mic.request");
  {
    std::lock_guard lock(mutex_);
    heldCompletion_ = std::move(completion);
  }
  // The completion is already parked, so the hook may answer it; the automatic answer below then
  // only sets the status again.
  if (duringMicrophoneRequest) duringMicrophoneRequest();
  if (answerMicrophoneAtOnce) answerMicrophone(grantMicrophone);
}

bool FakeCaptureDevices::preflightScreenCaptureAccess() {
  log_.record("screen.preflight");
  return screenCaptureAccess;
}

void FakeCaptureDevices::requestScreenCaptureAccess() { log_.record("screen.request"); }

std::shared_ptr<platform::CaptureDevice> FakeCaptureDevices::defaultMicrophone() {
  log_.record("devices.default");
  return defaultDevice;
}

std::vector<std::shared_ptr<platform::CaptureDevice>> FakeCaptureDevices::discoverMicrophones() {
  log_.record("devices.discover");
  return {microphones.begin(), microphones.end()};
}

}  // namespace tolvar::fakes
