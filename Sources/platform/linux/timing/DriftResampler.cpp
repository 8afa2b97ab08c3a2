#include "platform/linux/timing/DriftResampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/PlatformError.h"
#include "platform/linux/timing/PcmSamples.h"

namespace tolvar::linuxbackend::timing {

namespace {

// libspeexdsp's quality 1 (a 16-tap filter interpolated between its
// phases): 72-77 dB below a tone up to 12 kHz at a ratio near 1, below any
// microphone's own noise and an AAC track's coding noise, for a twentieth of
// the encoder's time (libsamplerate's fastest sinc, 100+ dB, costs a third).
constexpr int kQuality = 1;
// The ratio is set as a fraction over this denominator, the largest the
// converter can rescale its phase by without overflow: steps of 15 ppm, which
// the steering towards the target dithers between (a pitch change of 0.015 Hz
// at 1 kHz).
constexpr spx_uint32_t kRatioDenominator = 65535;
// Room for the converter's output beyond the input's length.
constexpr double kOutputSlack = 1.01;
constexpr std::uint32_t kOutputExtraFrames = 64;

constexpr const char* kDomain = "speex.resampler";

// Throws the converter's error number as a PlatformError.
void check(int error) {
  if (error != RESAMPLER_ERR_SUCCESS) {
    throw platform::PlatformError(kDomain, error, std::string("resampler: ") + speex_resampler_strerror(error));
  }
}

SpeexResamplerState* newConverter(std::uint32_t channels, std::uint32_t rate) {
  int error = RESAMPLER_ERR_SUCCESS;
  SpeexResamplerState* state = speex_resampler_init(channels, rate, rate, kQuality, &error);
  if (state == nullptr) check(error == RESAMPLER_ERR_SUCCESS ? RESAMPLER_ERR_ALLOC_FAILED : error);
  // The output starts with the first input frame, not with the filter's delay.
  speex_resampler_skip_zeros(state);
  return state;
}

}  // namespace

DriftResampler::DriftResampler(platform::SampleFormat format, std::uint32_t channels, std::uint32_t nominalRate)
    : format_(format),
      channels_(channels),
      nominalRate_(nominalRate),
      converter_(newConverter(channels, nominalRate), speex_resampler_destroy) {}

DriftResampler::~DriftResampler() = default;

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
  const auto inPerOut = static_cast<spx_uint32_t>(std::llround(kRatioDenominator / ratio_));
  const auto rate = static_cast<spx_uint32_t>(nominalRate_);
  check(speex_resampler_set_rate_frac(converter_.get(), inPerOut, kRatioDenominator, rate, rate));
  const auto delay = static_cast<std::size_t>(speex_resampler_get_input_latency(converter_.get()));
  recent_.insert(recent_.end(), input.begin(), input.end());
  if (recent_.size() > delay * channels_) recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(delay * channels_));
  return floatToPcm(format_, convert(input));
}

// The filter is flushed with the signal continued past its last frame for
// as long as the filter's delay (mirrored about that frame, which keeps its
// slope, where silence or a held value would bend it into a step); that
// brings out the last frames it holds. It then starts afresh.
std::vector<std::byte> DriftResampler::drain() {
  const auto delay = static_cast<std::size_t>(speex_resampler_get_input_latency(converter_.get()));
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
  speex_resampler_reset_mem(converter_.get());
  speex_resampler_skip_zeros(converter_.get());
  return floatToPcm(format_, tail);
}

std::vector<float> DriftResampler::convert(std::span<const float> input) {
  const auto inputFrames = static_cast<std::uint32_t>(input.size() / channels_);
  std::vector<float> output;
  std::uint32_t used = 0;
  // The converter may take less than all the input per call when its output is full.
  while (used < inputFrames) {
    const auto room =
        static_cast<std::uint32_t>(static_cast<double>(inputFrames - used) * ratio_ * kOutputSlack) + kOutputExtraFrames;
    const std::size_t had = output.size();
    output.resize(had + static_cast<std::size_t>(room) * channels_);
    spx_uint32_t taken = inputFrames - used;
    spx_uint32_t made = room;
    check(speex_resampler_process_interleaved_float(converter_.get(), input.data() + static_cast<std::size_t>(used) * channels_,
                                                    &taken, output.data() + had, &made));
    used += taken;
    output.resize(had + static_cast<std::size_t>(made) * channels_);
    framesOut_ += made;
    if (taken == 0 && made == 0) break;
  }
  return output;
}

}  // namespace tolvar::linuxbackend::timing
