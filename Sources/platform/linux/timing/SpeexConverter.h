#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct SpeexResamplerState_;

namespace tolvar::linuxbackend::timing {

// One libspeexdsp converter of interleaved float frames, whose output
// starts with its first input frame (not with the filter's delay). It keeps
// its filter's state from one call to the next, so a stream cut into pieces
// converts as one signal. Every call throws PlatformError with the
// converter's error number when it fails.
// Not thread-safe: one track's processing uses it.
class SpeexConverter {
 public:
  // libspeexdsp's quality 1 (a 16-tap filter interpolated between its
  // phases), PulseAudio's own default for what it resamples: 72-77 dB below
  // a tone up to 12 kHz at a ratio near 1, below any microphone's own noise
  // and an AAC track's coding noise, for a twentieth of the encoder's time.
  static constexpr int kQuality = 1;

  SpeexConverter(std::uint32_t channels, std::uint32_t inRate, std::uint32_t outRate);
  ~SpeexConverter();
  SpeexConverter(const SpeexConverter&) = delete;
  SpeexConverter& operator=(const SpeexConverter&) = delete;

  // All of `input` converted; `ratio`, the output frames per input frame,
  // only sizes the output.
  std::vector<float> convert(std::span<const float> input, double ratio);
  // Converts `denominator` output frames for every `numerator` input frames
  // from here on, keeping the filter's phase; the rates set the filter's cutoff.
  void setRatio(std::uint32_t numerator, std::uint32_t denominator, std::uint32_t inRate, std::uint32_t outRate);
  // Input frames the filter holds back.
  std::size_t inputLatency() const;
  // Forgets the filter's state: the next frame in is the first.
  void restart();

 private:
  std::uint32_t channels_;
  std::unique_ptr<SpeexResamplerState_, void (*)(SpeexResamplerState_*)> state_;
};

}  // namespace tolvar::linuxbackend::timing
