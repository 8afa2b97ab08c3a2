/*
 * Measures mono samples over a span of seconds. Each measurement turns its two times into sample
 * indexes clamped to the audio, so a span outside it, empty or reversed gives 0.
 */
#include "AudioSamples.h"

#include <algorithm>
#include <cmath>

namespace tolvar::testing {

AudioSamples::AudioSamples(std::uint32_t sampleRate, std::vector<float> samples)
    : sampleRate_(sampleRate), samples_(std::move(samples)) {}

std::size_t AudioSamples::index(double seconds) const {
  return std::min(samples_.size(), static_cast<std::size_t>(std::max(0.0, seconds) * sampleRate_));
}

double AudioSamples::frequency(double from, double to) const {
  double firstCrossing = 0;
  double lastCrossing = 0;
  int crossings = 0;
  for (std::size_t i = index(from) + 1; i < index(to); ++i) {
    if (samples_[i - 1] < 0 && samples_[i] >= 0) {
      // Interpolates between the two samples around zero: -0.25 then 0.75 crosses 0.25 of a sample
      // after the first.
      const double at = static_cast<double>(i - 1) + samples_[i - 1] / (samples_[i - 1] - samples_[i]);
      if (crossings++ == 0) firstCrossing = at;
      lastCrossing = at;
    }
  }
  // N crossings enclose N - 1 cycles: 11 crossings spread over 480 samples at 48000 Hz give 10 *
  // 48000 / 480 = 1000 Hz.
  return crossings < 2 ? 0.0 : (crossings - 1) * static_cast<double>(sampleRate_) / (lastCrossing - firstCrossing);
}

double AudioSamples::level(double frequency, double from, double to) const {
  const std::size_t first = index(from);
  const std::size_t last = index(to);
  if (last <= first) return 0.0;
  const double step = 2 * M_PI * frequency / sampleRate_;
  double real = 0;
  double imaginary = 0;
  for (std::size_t i = first; i < last; ++i) {
    real += samples_[i] * std::cos(step * static_cast<double>(i));
    imaginary += samples_[i] * std::sin(step * static_cast<double>(i));
  }
  // Combining the sine and cosine sums makes the tone's phase irrelevant; a matching sine averages
  // half its amplitude, hence the 2.
  return 2 * std::hypot(real, imaginary) / static_cast<double>(last - first);
}

double AudioSamples::rms(double from, double to) const {
  const std::size_t first = index(from);
  const std::size_t last = index(to);
  if (last <= first) return 0.0;
  double sum = 0;
  for (std::size_t i = first; i < last; ++i) sum += static_cast<double>(samples_[i]) * samples_[i];
  return std::sqrt(sum / static_cast<double>(last - first));
}

}  // namespace tolvar::testing
