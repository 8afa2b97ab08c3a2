#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "AudioSamples.h"
#include "DriftingDevice.h"
#include "platform/PlatformError.h"
#include "platform/linux/timing/ClockRateEstimator.h"
#include "platform/linux/timing/DriftResampler.h"
#include "platform/linux/timing/PcmSamples.h"

namespace tolvar::linuxbackend::timing {
namespace {

using platform::SampleFormat;
using testing::AudioSamples;
using testing::DriftingDevice;

constexpr std::uint32_t kRate = 48000;
constexpr double kTone = 1000;
constexpr double kAmplitude = 0.5;
constexpr double kTwentyMs = 0.020;

std::vector<std::byte> asBytes(const std::vector<float>& samples) {
  std::vector<std::byte> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

void append(std::vector<float>& to, const std::vector<std::byte>& pcm) {
  const std::vector<float> samples = pcmToFloat(SampleFormat::float32, pcm);
  to.insert(to.end(), samples.begin(), samples.end());
}

// The largest step between neighbouring samples in [from, to).
double largestStep(const std::vector<float>& samples, std::size_t from,
                   std::size_t to = std::numeric_limits<std::size_t>::max()) {
  double largest = 0;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, samples.size()); ++i) {
    largest = std::max(largest, static_cast<double>(std::abs(samples[i] - samples[i - 1])));
  }
  return largest;
}

// A tone's own largest step at the nominal rate; a dropped, doubled or
// displaced sample makes a larger one.
const double kToneStep = 2 * kAmplitude * std::sin(M_PI * kTone / kRate);
constexpr double kClickFactor = 1.02;
// The converter's filter starts from silence: its first few samples climb to
// the signal, as any recording's start does.
constexpr std::size_t kFilterFill = kRate / 100;

// Time the device loses mid-recording: a stall the stream is told of (an
// overflow the server reports) or one only the estimator notices.
struct Hole {
  double at = -1;  // seconds into the recording; none when negative
  double seconds = 0;
  bool told = false;
};

// A stream as it will run: each piece feeds the estimator, whose rate and
// fitted time steer the resampler onto the clock; a gap is filled with
// silence up to where the clock says the next piece begins.
struct Recording {
  std::vector<float> output;
  double worstPositionError = 0;  // seconds, at the end of any piece
  double worstLaterError = 0;     // the same from two minutes on, once steered in, away from a hole
  double seconds = 0;             // wall time the device's frames span
};

Recording record(double driftPpm, double seconds, std::uint32_t seed, Hole hole = {}) {
  DriftingDevice device(kRate, [driftPpm](double) { return driftPpm; }, seed);
  ClockRateEstimator estimator(kRate);
  DriftResampler resampler(SampleFormat::float32, 1, kRate);
  Recording recording;
  const Hole planned = hole;
  while (device.seconds() < seconds) {
    bool gap = false;
    if (hole.at >= 0 && device.seconds() >= hole.at) {
      device.pause(hole.seconds);
      if (hole.told) estimator.markBreak();
      gap = hole.told;
      hole.at = -1;
    }
    const DriftingDevice::Piece piece = device.next();
    gap |= estimator.add(piece.frames, piece.arrival);
    const double clockSeconds = std::chrono::duration<double>(estimator.smoothedTime() - device.start()).count();
    const double target = kRate * clockSeconds;
    if (gap) {
      append(recording.output, resampler.drain());
      const double pieceStart = target - static_cast<double>(piece.frames) * kRate / estimator.rate();
      const auto silence = std::max<std::int64_t>(0, std::llround(pieceStart) - resampler.framesOut());
      recording.output.insert(recording.output.end(), static_cast<std::size_t>(silence), 0.0f);
      resampler.skip(silence);
    }
    append(recording.output, resampler.process(asBytes(captureTone(piece)), estimator.rate(), target));
    const double error = std::abs(static_cast<double>(resampler.framesOut()) / kRate - piece.endSeconds);
    // An unannounced hole shows only a few pieces later.
    const bool nearHole = planned.at >= 0 && piece.startSeconds >= planned.at &&
                          piece.startSeconds < planned.at + planned.seconds + 5;
    if (nearHole) continue;
    recording.worstPositionError = std::max(recording.worstPositionError, error);
    if (piece.startSeconds >= 120) recording.worstLaterError = std::max(recording.worstLaterError, error);
  }
  append(recording.output, resampler.drain());
  recording.seconds = device.seconds();
  return recording;
}

TEST(DriftResamplerTest, AFileHoldsNominalRateTimesWallTimeWithTheToneInTuneAndNoClick) {
  const struct {
    const char* name;
    double driftPpm;
    Hole hole;
  } cases[] = {
      {"device 500 ppm fast", 500, {}},
      {"device 500 ppm slow", -500, {}},
      {"device on the clock", 0, {}},
      {"a 2 s stall the stream is told of", 500, {150, 2, true}},
      {"a 300 ms stall nobody reports", -500, {150, 0.3, false}},
  };
  std::uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Recording recording = record(c.driftPpm, 300, seed++, c.hole);
    const AudioSamples audio(kRate, recording.output);
    EXPECT_NEAR(audio.seconds(), recording.seconds, kTwentyMs) << "length against wall time";
    EXPECT_LT(recording.worstPositionError, kTwentyMs) << "at every moment, not just at the end";
    // Steered in, the file keeps to the clock within the arrivals' own jitter
    // (half a millisecond on average here) and the converter's delay.
    EXPECT_LT(recording.worstLaterError, 0.001) << "from two minutes on";
    // Lost time is silence of its full length, never squeezed away.
    const auto silent = std::count(recording.output.begin(), recording.output.end(), 0.0f);
    EXPECT_NEAR(static_cast<double>(silent) / kRate, c.hole.seconds, kTwentyMs);
    // Cycles of a tone of wall time between two points of the file: the file's
    // own time matches the wall time it spans.
    const double from = c.hole.at < 0 ? 1 : c.hole.at + 10;
    const double to = recording.seconds - 1;
    const double wallSeconds = audio.frequency(from, to) * (to - from) / kTone;
    EXPECT_NEAR(wallSeconds, to - from, kTwentyMs) << "cycles counted against the file's own length";
    // The pitch holds minute by minute once the rate is known: without the
    // correction it would be off by the device's drift.
    for (const double minute : {60.0, 180.0, 240.0}) {
      EXPECT_NEAR(audio.frequency(minute, minute + 60), kTone, kTone * 50e-6) << "from " << minute << " s";
      EXPECT_NEAR(audio.level(kTone, minute, minute + 1), kAmplitude, 0.005) << "at " << minute << " s";
    }
    if (c.hole.at < 0) {
      EXPECT_LT(largestStep(recording.output, kFilterFill), kToneStep * kClickFactor);
    } else {
      // The device's audio breaks off at a hole; away from it, no click.
      const auto frame = [](double seconds) { return static_cast<std::size_t>(seconds * kRate); };
      EXPECT_LT(largestStep(recording.output, kFilterFill, frame(c.hole.at - 1)), kToneStep * kClickFactor);
      EXPECT_LT(largestStep(recording.output, frame(c.hole.at + c.hole.seconds + 6)), kToneStep * kClickFactor);
    }
  }
}

TEST(DriftResamplerTest, ARatioThatChangesEveryPieceGlidesWithoutAClick) {
  // The roughest steering the resampler can meet: the rate it is given swings
  // by 2000 ppm from one piece to the next.
  DriftingDevice device(kRate, [](double) { return 0.0; }, 5);
  DriftResampler resampler(SampleFormat::float32, 1, kRate);
  std::vector<float> output;
  std::vector<double> ratios;
  for (int i = 0; i < 80; ++i) {
    const DriftingDevice::Piece piece = device.next();
    const double rate = kRate * (i % 2 == 0 ? 1.001 : 0.999);
    append(output, resampler.process(asBytes(captureTone(piece)), rate, kRate * piece.endSeconds));
    ratios.push_back(resampler.ratio());
  }
  ASSERT_GT(*std::max_element(ratios.begin(), ratios.end()) - *std::min_element(ratios.begin(), ratios.end()), 1.5e-3);
  EXPECT_LT(largestStep(output, kFilterFill), kToneStep * kClickFactor);
  EXPECT_NEAR(AudioSamples(kRate, output).rms(10, 11), kAmplitude / std::sqrt(2.0), 0.002) << "nothing lost";
}

TEST(DriftResamplerTest, TheCorrectionIsBoundedSoAFarTargetIsReachedSlowlyNotByAJump) {
  DriftingDevice device(kRate, [](double) { return 0.0; }, 9);
  DriftResampler resampler(SampleFormat::float32, 1, kRate);
  // The clock says the stream should be 100 ms further on than it is.
  const DriftingDevice::Piece piece = device.next();
  resampler.process(asBytes(captureTone(piece)), kRate, kRate * (piece.endSeconds + 0.1));
  EXPECT_NEAR(resampler.ratio(), 1 + DriftResampler::kMaxCorrection, 1e-9);
}

TEST(DriftResamplerTest, EveryDeviceFormatComesBackInItsOwnFormatWithItsToneIntact) {
  const struct {
    SampleFormat format;
    std::uint32_t channels;
    std::uint32_t rate;
  } cases[] = {
      {SampleFormat::int16, 2, 44100},
      {SampleFormat::int24, 1, 48000},
      {SampleFormat::int32, 1, 48000},
      {SampleFormat::float32, 1, 96000},
  };
  constexpr double kRightTone = 1500;
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::bytesPerSample(c.format) * 8);
    SCOPED_TRACE(c.channels);
    DriftingDevice device(c.rate, [](double) { return 300.0; }, 21);
    DriftResampler resampler(c.format, c.channels, c.rate);
    const double deviceRate = c.rate * (1 + 300e-6);
    std::vector<float> output;
    while (device.seconds() < 20) {
      const DriftingDevice::Piece piece = device.next();
      const std::vector<std::byte> pcm = floatToPcm(c.format, captureTone(piece, c.channels, kTone, kRightTone));
      const std::vector<std::byte> out = resampler.process(pcm, deviceRate, c.rate * piece.endSeconds);
      ASSERT_EQ(out.size() % (platform::bytesPerSample(c.format) * c.channels), 0u) << "whole frames";
      const std::vector<float> samples = pcmToFloat(c.format, out);
      output.insert(output.end(), samples.begin(), samples.end());
    }
    for (std::uint32_t channel = 0; channel < c.channels; ++channel) {
      std::vector<float> mono;
      for (std::size_t i = channel; i < output.size(); i += c.channels) mono.push_back(output[i]);
      const double tone = channel == 0 ? kTone : kRightTone;
      const AudioSamples audio(c.rate, mono);
      EXPECT_NEAR(audio.seconds(), device.seconds(), kTwentyMs) << "channel " << channel;
      EXPECT_NEAR(audio.frequency(5, 19), tone, tone * 2e-5) << "channel " << channel;
      EXPECT_NEAR(audio.level(tone, 10, 11), kAmplitude, 0.005) << "channel " << channel;
    }
  }
}

// A track's start and its processing report PlatformError alone, so a
// converter that fails must fail that way, with the converter's own number.
TEST(DriftResamplerTest, AConverterFailureIsAPlatformErrorCarryingTheConvertersNumber) {
  const struct {
    const char* name;
    std::function<void()> failing;
  } cases[] = {
      {"a stream without a rate", [] { DriftResampler(SampleFormat::float32, 1, 0); }},
      {"a stream without channels", [] { DriftResampler(SampleFormat::int16, 0, kRate); }},
      {"a device that runs at no rate",
       [] {
         DriftResampler resampler(SampleFormat::float32, 1, kRate);
         resampler.process(asBytes(std::vector<float>(480, 0.25f)), 0.0, 480);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.failing();
      ADD_FAILURE() << "the converter took it";
    } catch (const platform::PlatformError& error) {
      EXPECT_EQ(error.domain(), "speex.resampler");
      EXPECT_EQ(error.code(), RESAMPLER_ERR_INVALID_ARG);
      EXPECT_STREQ(error.what(), "resampler: Invalid argument.");
    }
  }
}

TEST(PcmSamplesTest, DeviceSamplesRoundTripThroughFloatAndClipInsteadOfWrapping) {
  const struct {
    SampleFormat format;
    std::vector<std::int64_t> values;  // integer sample values, in the format's range
    double tolerance;                  // allowed error after the round trip, in steps of the format
  } cases[] = {
      {SampleFormat::int16, {-32768, -32767, -1, 0, 1, 12345, 32767}, 0},
      {SampleFormat::int24, {-8388608, -8388607, -1, 0, 1, 1234567, 8388607}, 0},
      // A float keeps 24 bits: int32 comes back within 2^-24 of full scale.
      {SampleFormat::int32, {-2147483648LL, -1, 0, 1, 1234567890, 2147483647}, 128},
  };
  for (const auto& c : cases) {
    const std::uint32_t bytes = platform::bytesPerSample(c.format);
    SCOPED_TRACE(bytes * 8);
    std::vector<std::byte> pcm(c.values.size() * bytes);
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(c.values[i]));
      std::memcpy(pcm.data() + i * bytes, &bits, bytes);
    }
    const std::vector<std::byte> back = floatToPcm(c.format, pcmToFloat(c.format, pcm));
    ASSERT_EQ(back.size(), pcm.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, back.data() + i * bytes, bytes);
      const std::uint32_t unused = 32 - 8 * bytes;
      const std::int64_t value = static_cast<std::int32_t>(bits << unused) >> unused;
      EXPECT_LE(std::abs(value - c.values[i]), c.tolerance) << c.values[i];
    }
    // Full scale and beyond saturate at the format's ends.
    const std::vector<float> loud{1.0f, 1.5f, -1.0f, -1.5f};
    const std::vector<float> clipped = pcmToFloat(c.format, floatToPcm(c.format, loud));
    const double top = 1.0 - std::ldexp(1.0, 1 - static_cast<int>(bytes * 8));
    EXPECT_NEAR(clipped[0], top, 1e-7);
    EXPECT_NEAR(clipped[1], top, 1e-7);
    EXPECT_EQ(clipped[2], -1.0f);
    EXPECT_EQ(clipped[3], -1.0f);
  }
  const std::vector<float> floats{-1.5f, -1.0f, 0.0f, 1e-30f, 0.333f, 1.0f, 2.0f};
  EXPECT_EQ(pcmToFloat(SampleFormat::float32, floatToPcm(SampleFormat::float32, floats)), floats)
      << "floats pass through untouched";
}

}  // namespace
}  // namespace tolvar::linuxbackend::timing
