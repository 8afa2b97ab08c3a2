// What keeping a track on the clock costs, in seconds of audio per second of
// CPU time: a minute of a device 300 ppm fast, in pieces of 250 ms, through
// the drift resampler. Compare with writer_benchmarks: the system track pays
// this beside its AAC encoder, the microphone beside its WAV writer.
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/linux/timing/DriftResampler.h"
#include "platform/linux/timing/PcmSamples.h"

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
  const std::vector<std::byte> piece = linuxbackend::timing::floatToPcm(format, samples);
  const double deviceRate = rate * (1 + kDrift);
  for (auto _ : state) {
    linuxbackend::timing::DriftResampler resampler(format, channels, rate);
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

// The same minute of the system track straight through libspeexdsp's
// resampler at each of its low qualities, its ratio set once a piece: what
// the drift resampler's choice of quality costs against its neighbours.
void BM_SpeexSystemTrackMinute(benchmark::State& state) {
  constexpr std::uint32_t rate = 44100;
  const std::uint32_t frames = rate / kPiecesPerSecond;
  std::vector<float> piece(frames);
  for (std::size_t i = 0; i < piece.size(); ++i) {
    piece[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / rate));
  }
  std::vector<float> out(frames * 2);
  for (auto _ : state) {
    int error = 0;
    SpeexResamplerState* resampler = speex_resampler_init(1, rate, rate, static_cast<int>(state.range(0)), &error);
    for (int i = 1; i <= kSeconds * kPiecesPerSecond; ++i) {
      // A ratio that moves by a ppm a piece, as the steering does.
      const auto in = static_cast<spx_uint32_t>(std::llround(1e6 * (1 + kDrift) + (i % 7)));
      speex_resampler_set_rate_frac(resampler, in, 1000000, rate, rate);
      spx_uint32_t inLength = frames;
      auto outLength = static_cast<spx_uint32_t>(out.size());
      speex_resampler_process_float(resampler, 0, piece.data(), &inLength, out.data(), &outLength);
      benchmark::DoNotOptimize(out.data());
    }
    speex_resampler_destroy(resampler);
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpeexSystemTrackMinute)->ArgName("quality")->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
