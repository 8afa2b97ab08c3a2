#pragma once

#include "fakes/CallLog.h"
#include "platform/MicrophoneEngine.h"

namespace tolvar::fakes {

// An input node's unit that answers every device binding with a scripted
// status. Records "unit.setCurrentDevice <id>".
class FakeAudioUnit : public platform::AudioUnit {
 public:
  FakeAudioUnit(CallLog& log, platform::OSStatus status) : log_(log), status_(status) {}

  platform::OSStatus setCurrentDevice(platform::AudioObjectID device) override;

 private:
  CallLog& log_;
  platform::OSStatus status_;
};

}  // namespace tolvar::fakes
