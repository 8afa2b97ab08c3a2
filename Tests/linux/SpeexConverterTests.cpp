#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "AudioSamples.h"
#include "platform/linux/timing/SpeexConverter.h"

namespace tolvar::linuxbackend::timing {
namespace {

using testing::AudioSamples;

constexpr double kTone = 1000;
constexpr double kAmplitude = 0.5;

std::vector<float> tone(std::uint32_t rate, double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(kAmplitude * std::sin(2 * M_PI * kTone * static_cast<double>(i) / rate));
  }
  return samples;
}

// The time of the first rising zero crossing after `after` seconds,
// interpolated between samples.
double firstRisingCrossing(const std::vector<float>& samples, std::uint32_t rate, double after) {
  for (auto i = static_cast<std::size_t>(after * rate) + 1; i < samples.size(); ++i) {
    if (samples[i - 1] <= 0 && samples[i] > 0) {
      return (static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i])) / rate;
    }
  }
  return -1;
}

struct RateCase {
  const char* name;
  std::uint32_t from;
  std::uint32_t to;
};

class SpeexConverterTest : public ::testing::TestWithParam<RateCase> {
 protected:
  // Two seconds of a tone, converted in pieces of `pieceFrames` (all at
  // once when 0), as a track's processing hands them over.
  std::vector<float> converted(std::size_t pieceFrames) const {
    const auto& rates = GetParam();
    const auto input = tone(rates.from, 2.0);
    SpeexConverter converter(1, rates.from, rates.to);
    const double ratio = static_cast<double>(rates.to) / rates.from;
    std::vector<float> output;
    const std::size_t step = pieceFrames ? pieceFrames : input.size();
    for (std::size_t at = 0; at < input.size(); at += step) {
      const auto piece = std::span(input).subspan(at, std::min(step, input.size() - at));
      const auto out = converter.convert(piece, ratio);
      output.insert(output.end(), out.begin(), out.end());
    }
    return output;
  }
};

// The file's rate from the stream's: the same tone, at its own level, as
// long as the input less the filter's half (under a millisecond), and
// starting with the input's first frame, not the filter's delay.
TEST_P(SpeexConverterTest, KeepsTheToneItsLevelItsLengthAndItsStart) {
  const auto rate = GetParam().to;
  const AudioSamples out(rate, converted(0));

  EXPECT_NEAR(out.frequency(0.05, 1.95), kTone, 0.5);
  EXPECT_NEAR(out.level(kTone, 0.05, 1.95), kAmplitude, 0.02);
  EXPECT_LE(out.seconds(), 2.0 + 1.0 / rate);
  EXPECT_GE(out.seconds(), 2.0 - 0.001);
  EXPECT_NEAR(firstRisingCrossing(out.samples(), rate, 0.0005), 1.0 / kTone, 1.0 / rate);
}

// A stream comes in pieces of any length: they convert as one signal.
TEST_P(SpeexConverterTest, PiecesOfAnyLengthConvertAsOneSignal) {
  const auto whole = converted(0);
  for (const std::size_t piece : {1u, 333u, 12000u}) {
    const auto pieces = converted(piece);
    ASSERT_EQ(pieces.size(), whole.size()) << piece;
    double largest = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) largest = std::max(largest, double{std::abs(pieces[i] - whole[i])});
    EXPECT_LT(largest, 1e-6) << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, SpeexConverterTest,
                         ::testing::Values(RateCase{"graphToFile", 48000, 44100},
                                           RateCase{"upToFile", 32000, 44100},
                                           RateCase{"fileToDevice", 44100, 48000},
                                           RateCase{"sameRate", 44100, 44100}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tolvar::linuxbackend::timing
