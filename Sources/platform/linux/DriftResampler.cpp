/*
 * Resamples PCM from a device's clock to the nominal rate with libsamplerate. Each process call
 * sets a ratio from the measured device rate plus a small correction, and convert runs the
 * converter with it. convert counts what comes out in framesOut_, which the next process call
 * compares with its target, so pieces must arrive in order. drain empties the converter at the
 * end.
 */
#include "platform/linux/DriftResampler.h"

#include <samplerate.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "platform/linux/PcmSamples.h"

namespace tolvar::linuxbackend {

namespace {

// Passes 80% of the band with ~97 dB of noise floor: more than a microphone
// or an AAC track at 128 kb/s keeps, at a third of the medium converter's cost.
constexpr int kConverter = SRC_SINC_FASTEST;
// Room for the converter's output beyond the input's length.
constexpr double kOutputSlack = 1.01;
constexpr long kOutputExtraFrames = 64;

SRC_STATE* newConverter(std::uint32_t channels) {
  int error = 0;
  SRC_STATE* state = src_new(kConverter, static_cast<int>(channels), &error);
  if (state == nullptr) throw std::runtime_error(std::string("resampler: ") + src_strerror(error));
  return state;
}

}  // namespace

DriftResampler::DriftResampler(platform::SampleFormat format, std::uint32_t channels, std::uint32_t nominalRate)
    : format_(format), channels_(channels), nominalRate_(nominalRate), converter_(newConverter(channels), src_delete) {}

DriftResampler::~DriftResampler() = default;

std::vector<std::byte> DriftResampler::process(std::span<const std::byte> piece, double deviceRate,
                                               double targetFrames) {
  const std::vector<float> input = pcmToFloat(format_, piece);
  const double frames = static_cast<double>(input.size() / channels_);
  const double base = nominalRate_ / deviceRate;
  // Positive when the output would fall short of the target after this piece, which raises the
  // ratio so that more frames come out.
  const double error = targetFrames - (static_cast<double>(framesOut_) + frames * base);
  // The error is spread over kCorrectionSeconds and clamped, so a sudden jump in the target bends
  // the pitch only slightly.
  const double correction =
      std::clamp(error / (nominalRate_ * kCorrectionSeconds), -kMaxCorrection, kMaxCorrection);
  ratio_ = base * (1 + correction);
  return floatToPcm(format_, convert(input, false));
}

// Uses the last ratio. The converter is reset for new input, but framesOut_ keeps its total.
std::vector<std::byte> DriftResampler::drain() {
  std::vector<std::byte> tail = floatToPcm(format_, convert({}, true));
  src_reset(converter_.get());
  return tail;
}

std::vector<float> DriftResampler::convert(std::span<const float> input, bool endOfInput) {
  const long inputFrames = static_cast<long>(input.size() / channels_);
  std::vector<float> output;
  long used = 0;
  // The converter may take less than all the input per call when its output is full.
  while (true) {
    // For 480 frames at ratio 1 this gives 484 + 64 = 548 frames.
    const long room = static_cast<long>(static_cast<double>(inputFrames - used) * ratio_ * kOutputSlack) + kOutputExtraFrames;
    const std::size_t had = output.size();
    output.resize(had + static_cast<std::size_t>(room) * channels_);
    SRC_DATA data{};
    data.data_in = input.data() + static_cast<std::size_t>(used) * channels_;
    data.input_frames = inputFrames - used;
    data.data_out = output.data() + had;
    data.output_frames = room;
    data.end_of_input = endOfInput ? 1 : 0;
    data.src_ratio = ratio_;
    if (const int error = src_process(converter_.get(), &data); error != 0) {
      throw std::runtime_error(std::string("resampler: ") + src_strerror(error));
    }
    used += data.input_frames_used;
    output.resize(had + static_cast<std::size_t>(data.output_frames_gen) * channels_);
    framesOut_ += data.output_frames_gen;
    // At the end of input the converter may still hold frames, so the loop goes on until a call
    // yields none.
    if (used == inputFrames && (!endOfInput || data.output_frames_gen == 0)) break;
  }
  return output;
}

}  // namespace tolvar::linuxbackend
