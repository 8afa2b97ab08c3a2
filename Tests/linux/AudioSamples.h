#pragma once

#include <cstdint>
#include <vector>

namespace tolvar::testing {

// Mono audio to measure: a tone's frequency, a level, a length.
class AudioSamples {
 public:
  AudioSamples(std::uint32_t sampleRate, std::vector<float> samples);

  std::uint32_t sampleRate() const { return sampleRate_; }
  const std::vector<float>& samples() const { return samples_; }
  double seconds() const { return sampleRate_ == 0 ? 0.0 : static_cast<double>(samples_.size()) / sampleRate_; }
  // The frequency of the tone between two times (seconds), by its rising
  // zero crossings; 0 when there is none.
  double frequency(double from, double to) const;
  // The amplitude of the `frequency` component between two times (seconds):
  // about 0.5 for a sine of amplitude 0.5, whatever else sounds with it.
  double level(double frequency, double from, double to) const;
  // Root mean square level between two times (seconds); 0 is digital silence.
  double rms(double from, double to) const;

 private:
  std::size_t index(double seconds) const;

  std::uint32_t sampleRate_;
  std::vector<float> samples_;
};

}  // namespace tolvar::testing
