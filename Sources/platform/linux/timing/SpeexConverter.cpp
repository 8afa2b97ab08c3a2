/*
 * Wraps the library's resampler state in an owner that destroys it with the object, and turns
 * error codes into exceptions. A conversion calls the library repeatedly, growing the output
 * before each call and trimming it after, until the input is used up. Filter state carries over
 * between conversions until a restart clears it.
 */
#include "platform/linux/timing/SpeexConverter.h"

#include <speex/speex_resampler.h>

#include <string>

#include "platform/PlatformError.h"

namespace tolvar::linuxbackend::timing {

namespace {

// Room for the converter's output beyond the input's length.
constexpr double kOutputSlack = 1.01;
constexpr std::uint32_t kOutputExtraFrames = 64;

void check(int error) {
  if (error != RESAMPLER_ERR_SUCCESS) {
    throw platform::PlatformError("speex.resampler", error,
                                  std::string("resampler: ") + speex_resampler_strerror(error));
  }
}

SpeexResamplerState* newState(std::uint32_t channels, std::uint32_t inRate, std::uint32_t outRate) {
  int error = RESAMPLER_ERR_SUCCESS;
  SpeexResamplerState* state = speex_resampler_init(channels, inRate, outRate, SpeexConverter::kQuality, &error);
  // A null state has to throw even when no error was reported, since the next line would use it.
  if (state == nullptr) check(error == RESAMPLER_ERR_SUCCESS ? RESAMPLER_ERR_ALLOC_FAILED : error);
  speex_resampler_skip_zeros(state);
  return state;
}

}  // namespace

SpeexConverter::SpeexConverter(std::uint32_t channels, std::uint32_t inRate, std::uint32_t outRate)
    : channels_(channels), state_(newState(channels, inRate, outRate), speex_resampler_destroy) {}

SpeexConverter::~SpeexConverter() = default;

std::vector<float> SpeexConverter::convert(std::span<const float> input, double ratio) {
  const auto inputFrames = static_cast<std::uint32_t>(input.size() / channels_);
  std::vector<float> output;
  std::uint32_t used = 0;
  // The converter may take less than all the input per call when its output is full.
  while (used < inputFrames) {
    // At ratio 1, 480 frames get room for 484 + 64 = 548. A ratio that is too low only costs more
    // rounds.
    const auto room =
        static_cast<std::uint32_t>(static_cast<double>(inputFrames - used) * ratio * kOutputSlack) + kOutputExtraFrames;
    const std::size_t had = output.size();
    output.resize(had + static_cast<std::size_t>(room) * channels_);
    spx_uint32_t taken = inputFrames - used;
    spx_uint32_t made = room;
    // Both counts are frames per channel and work in both directions: what is available goes in,
    // what was consumed and produced comes out.
    check(speex_resampler_process_interleaved_float(state_.get(), input.data() + static_cast<std::size_t>(used) * channels_,
                                                    &taken, output.data() + had, &made));
    used += taken;
    output.resize(had + static_cast<std::size_t>(made) * channels_);
    // Without progress the loop would never end; input still unused is then left out of the
    // result.
    if (taken == 0 && made == 0) break;
  }
  return output;
}

void SpeexConverter::setRatio(std::uint32_t numerator, std::uint32_t denominator, std::uint32_t inRate,
                              std::uint32_t outRate) {
  check(speex_resampler_set_rate_frac(state_.get(), numerator, denominator, inRate, outRate));
}

std::size_t SpeexConverter::inputLatency() const {
  return static_cast<std::size_t>(speex_resampler_get_input_latency(state_.get()));
}

void SpeexConverter::restart() {
  // The order matters: the reset also puts the filter's start position back, which would undo the
  // skip if it came second.
  speex_resampler_reset_mem(state_.get());
  speex_resampler_skip_zeros(state_.get());
}

}  // namespace tolvar::linuxbackend::timing
