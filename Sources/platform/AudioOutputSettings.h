#pragma once

#include <cstdint>

namespace tolvar::platform {

// The four-character code of MPEG-4 AAC, 'aac '.
inline constexpr std::uint32_t kAudioFormatMPEG4AAC = 0x61616320;

// What an asset writer's audio input encodes to.
struct AudioOutputSettings {
  std::uint32_t formatID = kAudioFormatMPEG4AAC;
  std::uint32_t numberOfChannels = 0;
  std::uint32_t sampleRate = 0;
  std::uint32_t encoderBitRate = 0;
  bool operator==(const AudioOutputSettings&) const = default;
};

}  // namespace tolvar::platform
