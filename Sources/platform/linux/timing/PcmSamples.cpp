/*
 * Scales samples by one factor per integer format: divided by it on the way in, multiplied,
 * rounded and clamped on the way out. Reads sign-extend from the format's byte width and writes
 * keep only that many low bytes, so one loop serves every integer width. Float samples skip all of
 * this and are copied whole, out-of-range values included.
 */
#include "platform/linux/timing/PcmSamples.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolvar::linuxbackend::timing {

namespace {

static_assert(std::endian::native == std::endian::little, "PCM is copied as little endian");

// Full scale of an integer format: the value that maps to 1.0.
double fullScale(platform::SampleFormat format) {
  switch (format) {
    case platform::SampleFormat::int16: return 32768.0;
    case platform::SampleFormat::int24: return 8388608.0;
    case platform::SampleFormat::int32: return 2147483648.0;
    case platform::SampleFormat::float32: return 1.0;
  }
  return 1.0;
}

// A little-endian signed integer of `bytes` bytes, sign-extended.
std::int32_t readInteger(const std::byte* at, std::uint32_t bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, bytes);
  // Moves the sample's sign bit up to bit 31 so that the arithmetic right shift copies it down.
  // Three bytes FF FF FF read as 0x00FFFFFF, become 0xFFFFFF00 after a left shift by 8, and come
  // back as -1.
  const std::uint32_t unused = 32 - 8 * bytes;
  return static_cast<std::int32_t>(value << unused) >> unused;
}

void writeInteger(std::byte* at, std::uint32_t bytes, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  std::memcpy(at, &bits, bytes);
}

std::int32_t toInteger(float sample, double scale) {
  const double scaled = std::nearbyint(static_cast<double>(sample) * scale);
  // The positive limit is one step short of full scale: for int16, 1.0 scales to 32768 and is held
  // at 32767, while -1.0 reaches -32768. The clamp has to come before the cast, because converting
  // an out-of-range double to an integer is undefined.
  return static_cast<std::int32_t>(std::clamp(scaled, -scale, scale - 1));
}

// memcpy from or to a null pointer is undefined even for no bytes, and an
// empty vector or span may hold one.
void copyBytes(void* to, const void* from, std::size_t size) {
  if (size > 0) std::memcpy(to, from, size);
}

}  // namespace

std::vector<float> pcmToFloat(platform::SampleFormat format, std::span<const std::byte> pcm) {
  const std::uint32_t bytes = platform::bytesPerSample(format);
  // The division drops any bytes after the last whole sample.
  std::vector<float> samples(pcm.size() / bytes);
  if (format == platform::SampleFormat::float32) {
    copyBytes(samples.data(), pcm.data(), samples.size() * sizeof(float));
    return samples;
  }
  const double scale = fullScale(format);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(readInteger(pcm.data() + i * bytes, bytes) / scale);
  }
  return samples;
}

std::vector<std::byte> floatToPcm(platform::SampleFormat format, std::span<const float> samples) {
  const std::uint32_t bytes = platform::bytesPerSample(format);
  std::vector<std::byte> pcm(samples.size() * bytes);
  if (format == platform::SampleFormat::float32) {
    copyBytes(pcm.data(), samples.data(), pcm.size());
    return pcm;
  }
  const double scale = fullScale(format);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    writeInteger(pcm.data() + i * bytes, bytes, toInteger(samples[i], scale));
  }
  return pcm;
}

}  // namespace tolvar::linuxbackend::timing
