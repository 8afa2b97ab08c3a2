// What keeping a track on the clock costs, in seconds of audio per second of
// CPU time: a minute of a device 300 ppm fast, in pieces of 250 ms, through
// the drift resampler. Compare with writer_benchmarks: the system track pays
// this beside its AAC encoder, the microphone beside its WAV writer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/linux/DriftResampler.h"
#include "platform/linux/PcmSamples.h"

namespace {

using namespace tolvar;

constexpr int kSeconds = 60;
constexpr int kPiecesPerSecond = 4;
constexpr double kDrift = 300e-6;

void resampleMinute(benchmark::State& state, platform::SampleFormat format, std::uint32_t channels,
                    std::uint32_t rate) {
  const std::uint32_t frames = rate / kPiecesPerSecond;
  std::vector<float> samples(static_cast<std::size_t>(frames) * channels);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i / channels) / rate));
  }
  const std::vector<std::byte> piece = linuxbackend::floatToPcm(format, samples);
  const double deviceRate = rate * (1 + kDrift);
  for (auto _ : state) {
    linuxbackend::DriftResampler resampler(format, channels, rate);
    for (int i = 1; i <= kSeconds * kPiecesPerSecond; ++i) {
      const double target = static_cast<double>(i) * frames / (1 + kDrift);
      benchmark::DoNotOptimize(resampler.process(piece, deviceRate, target));
    }
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_DriftResamplerSystemTrackMinute(benchmark::State& state) {
  resampleMinute(state, platform::SampleFormat::float32, 1, 44100);
}
BENCHMARK(BM_DriftResamplerSystemTrackMinute)->Unit(benchmark::kMillisecond);

void BM_DriftResamplerStereoMicrophoneMinute(benchmark::State& state) {
  resampleMinute(state, platform::SampleFormat::int16, 2, 48000);
}
BENCHMARK(BM_DriftResamplerStereoMicrophoneMinute)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
