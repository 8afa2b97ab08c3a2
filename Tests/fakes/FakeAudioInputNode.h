#pragma once

#include <mutex>
#include <optional>

#include "fakes/CallLog.h"
#include "fakes/FakeAudioUnit.h"
#include "platform/MicrophoneEngine.h"

namespace tolvar::fakes {

// An input node with a scripted format and unit; it delivers only the buffers
// a test hands it. Records "node.audioUnit", "node.outputFormat <bus>",
// "node.removeTap <bus>" and "node.installTap <bus> <bufferSize>".
class FakeAudioInputNode : public platform::AudioInputNode {
 public:
  struct Script {
    // desk_mic's shape: 48 kHz mono float.
    platform::AudioFormat format{48000, 1, platform::SampleFormat::float32};
    bool hasAudioUnit = true;
    // What the unit answers when it is bound to a device.
    platform::OSStatus selectionStatus = platform::noErr;
  };

  FakeAudioInputNode(CallLog& log, const Script& script);

  platform::AudioUnit* audioUnit() override;
  platform::AudioFormat outputFormat(std::uint32_t bus) override;
  void removeTap(std::uint32_t bus) override;
  void installTap(std::uint32_t bus, std::uint32_t bufferSize, const platform::AudioFormat& format,
                  platform::AudioTap tap) override;

  // Calls the installed tap with `buffer` on the calling thread, as the
  // engine's thread would; false when no tap is installed.
  bool deliver(const platform::AudioPCMBuffer& buffer);
  // The format the current tap was installed with.
  std::optional<platform::AudioFormat> tapFormat() const;

 private:
  CallLog& log_;
  Script script_;
  FakeAudioUnit unit_;
  mutable std::mutex mutex_;
  platform::AudioTap tap_;
  std::optional<platform::AudioFormat> tapFormat_;
};

}  // namespace tolvar::fakes
