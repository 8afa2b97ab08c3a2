#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/CallLog.h"
#include "fakes/FakeCaptureDevice.h"
#include "platform/CaptureDevices.h"

namespace tolvar::fakes {

// The device and permission services with scripted answers. Records
// "mic.status", "mic.request", "screen.preflight", "screen.request",
// "devices.default" and "devices.discover"; its devices record their reads.
class FakeCaptureDevices : public platform::CaptureDevices {
 public:
  explicit FakeCaptureDevices(CallLog& log) : log_(log) {}

  // Scripted before the calls they answer.
  long microphoneStatus = kNotDetermined;
  // When false the microphone completion is held until answerMicrophone().
  bool answerMicrophoneAtOnce = true;
  bool grantMicrophone = true;
  // Runs inside requestMicrophoneAccess, before it returns (e.g. to move a clock).
  std::function<void()> duringMicrophoneRequest;
  bool screenCaptureAccess = false;
  std::shared_ptr<FakeCaptureDevice> defaultDevice;
  std::vector<std::shared_ptr<FakeCaptureDevice>> microphones;

  // A device that records into this fake's log.
  std::shared_ptr<FakeCaptureDevice> device(std::string id, std::string name);

  // Answers a held microphone request on the calling thread: the state
  // becomes authorized or denied, then the completion runs and is released.
  void answerMicrophone(bool granted);

  long microphoneAuthorizationStatus() override;
  void requestMicrophoneAccess(std::function<void(bool granted)> completion) override;
  bool preflightScreenCaptureAccess() override;
  void requestScreenCaptureAccess() override;
  std::shared_ptr<platform::CaptureDevice> defaultMicrophone() override;
  std::vector<std::shared_ptr<platform::CaptureDevice>> discoverMicrophones() override;

 private:
  CallLog& log_;
  std::mutex mutex_;  // the status and the held completion may be touched from another thread
  std::function<void(bool)> heldCompletion_;
};

}  // namespace tolvar::fakes
