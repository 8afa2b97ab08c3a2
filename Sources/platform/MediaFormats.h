#pragma once

#include <cstdint>

namespace tolvar::platform {

// Linear PCM sample layouts an input can deliver (interleaved, little endian).
enum class SampleFormat { int16, int24, int32, float32 };

inline std::uint32_t bytesPerSample(SampleFormat format) {
  switch (format) {
    case SampleFormat::int16: return 2;
    case SampleFormat::int24: return 3;
    case SampleFormat::int32: return 4;
    case SampleFormat::float32: return 4;
  }
  return 0;
}

// An input's format; it doubles as the settings a file is opened with.
struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  SampleFormat sampleFormat = SampleFormat::float32;

  std::uint32_t bytesPerFrame() const { return channelCount * bytesPerSample(sampleFormat); }
  bool operator==(const AudioFormat&) const = default;
};

// A rational time stamp: value / timescale seconds.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;

  double seconds() const { return timescale == 0 ? 0.0 : static_cast<double>(value) / timescale; }
  bool operator==(const MediaTime&) const = default;
};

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

enum class AssetFileType { appleM4A };

}  // namespace tolvar::platform
