#include "platform/linux/timing/DriftResampler.h"

#include <algorithm>
#include <cmath>

#include "platform/linux/timing/PcmSamples.h"

namespace tolvar::linuxbackend::timing {

namespace {

// The ratio is set as a fraction over this denominator, the largest the
// converter can rescale its phase by without overflow: steps of 15 ppm, which
// the steering towards the target dithers between (a pitch change of 0.015 Hz
// at 1 kHz).
constexpr std::uint32_t kRatioDenominator = 65535;

}  // namespace

DriftResampler::DriftResampler(platform::SampleFormat format, std::uint32_t channels, std::uint32_t nominalRate)
    : format_(format),
      channels_(channels),
      nominalRate_(nominalRate),
      converter_(channels, nominalRate, nominalRate) {}

std::vector<std::byte> DriftResampler::process(std::span<const std::byte> piece, double deviceRate,
                                               double targetFrames) {
  const std::vector<float> input = pcmToFloat(format_, piece);
  const double frames = static_cast<double>(input.size() / channels_);
  const double base = nominalRate_ / deviceRate;
  const double error = targetFrames - (static_cast<double>(framesOut_) + frames * base);
  const double correction =
      std::clamp(error / (nominalRate_ * kCorrectionSeconds), -kMaxCorrection, kMaxCorrection);
  ratio_ = base * (1 + correction);
  // The converter keeps its phase across a change of ratio: the pitch moves
  // by the change (parts per million), the waveform does not jump.
  const auto inPerOut = static_cast<std::uint32_t>(std::llround(kRatioDenominator / ratio_));
  const auto rate = static_cast<std::uint32_t>(nominalRate_);
  converter_.setRatio(inPerOut, kRatioDenominator, rate, rate);
  const auto delay = converter_.inputLatency();
  recent_.insert(recent_.end(), input.begin(), input.end());
  if (recent_.size() > delay * channels_) recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(delay * channels_));
  return floatToPcm(format_, convert(input));
}

// The filter is flushed with the signal continued past its last frame for
// as long as the filter's delay (mirrored about that frame, which keeps its
// slope, where silence or a held value would bend it into a step); that
// brings out the last frames it holds. It then starts afresh.
std::vector<std::byte> DriftResampler::drain() {
  const auto delay = converter_.inputLatency();
  const std::size_t known = recent_.size() / channels_;
  std::vector<float> continued;
  continued.reserve(delay * channels_);
  for (std::size_t j = 1; j <= delay && known > 0; ++j) {
    const std::size_t mirrored = known - 1 - std::min(j, known - 1);
    for (std::size_t c = 0; c < channels_; ++c) {
      continued.push_back(2 * recent_[(known - 1) * channels_ + c] - recent_[mirrored * channels_ + c]);
    }
  }
  continued.resize(delay * channels_, 0.0f);
  std::vector<float> tail = convert(continued);
  recent_.clear();
  converter_.restart();
  return floatToPcm(format_, tail);
}

std::vector<float> DriftResampler::convert(std::span<const float> input) {
  auto output = converter_.convert(input, ratio_);
  framesOut_ += static_cast<std::int64_t>(output.size() / channels_);
  return output;
}

}  // namespace tolvar::linuxbackend::timing
