// How fast our two file writers take audio, in seconds of audio per second
// of CPU time: the AAC M4A writer (system track) and the WAV writer with its
// header kept current after every write (microphone track). A meeting needs
// only 1x; the margin above that is what other work on the machine may use.
// bench/compare_peers.sh runs this beside ffmpeg and sox doing the same jobs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include "platform/linux/FfmpegAssetWriterFactory.h"
#include "platform/linux/SndfileAudioFile.h"

namespace {

using namespace tolvar;

constexpr std::uint32_t kFrames = 1024;
constexpr int kSeconds = 60;

std::vector<float> tone(std::uint32_t frames, double rate, double frequency, std::uint64_t offset) {
  std::vector<float> samples(frames);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(offset + i) / rate;
    samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * t));
  }
  return samples;
}

std::filesystem::path scratch(const char* name) { return std::filesystem::temp_directory_path() / name; }

void writeAacMinute(const std::string& path) {
  linuxbackend::FfmpegAssetWriterFactory factory;
  auto writer = factory.makeWriter(path, platform::AssetFileType::appleM4A);
  auto input = factory.makeAudioInput({platform::kAudioFormatMPEG4AAC, 1, 44100, 128000});
  writer->addInput(input);
  writer->startWriting();
  writer->startSession({0, 44100});
  for (std::uint64_t frame = 0; frame < 44100ULL * kSeconds; frame += kFrames) {
    platform::SampleBuffer buffer{true, {static_cast<std::int64_t>(frame), 44100}, 44100, 1,
                                  tone(kFrames, 44100, 440, frame)};
    input->append(buffer);
  }
  input->markAsFinished();
  std::promise<void> finished;
  writer->finishWriting([&finished] { finished.set_value(); });
  finished.get_future().wait();
}

void BM_AacWriterMinute(benchmark::State& state) {
  const auto path = scratch("tolvar-bench.m4a");
  for (auto _ : state) writeAacMinute(path);
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  std::filesystem::remove(path);
}
BENCHMARK(BM_AacWriterMinute)->Unit(benchmark::kMillisecond);

void BM_WavWriterMinute(benchmark::State& state) {
  const auto path = scratch("tolvar-bench.wav");
  const platform::AudioFormat format{48000, 1, platform::SampleFormat::float32};
  const auto samples = tone(kFrames, 48000, 880, 0);
  const auto bytes = std::as_bytes(std::span(samples));
  for (auto _ : state) {
    linuxbackend::SndfileAudioFile file(path, format);
    for (std::uint64_t frame = 0; frame < 48000ULL * kSeconds; frame += kFrames) {
      file.write({format, kFrames, bytes});
    }
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  std::filesystem::remove(path);
}
BENCHMARK(BM_WavWriterMinute)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
