// How fast our two file writers take audio, in seconds of audio per second
// of CPU time: the AAC M4A writer (system track) and the WAV writer with its
// header kept current after every write (microphone track). A meeting needs
// only 1x; the margin above that is what other work on the machine may use.
// bench/compare_peers.sh runs this beside ffmpeg and sox doing the same jobs.
// Also how long the M4A's finish takes after an hour of recording.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include "platform/linux/BackendExecutors.h"
#include "platform/linux/m4a/AacEncoder.h"
#include "platform/linux/m4a/M4aAssetWriter.h"
#include "platform/linux/m4a/M4aFile.h"
#include "platform/linux/wav/SndfileAudioFile.h"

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
  linuxbackend::BackendExecutors executors;
  linuxbackend::m4a::M4aAssetWriterFactory factory(executors.blocking());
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
    linuxbackend::wav::SndfileAudioFile file(path, format);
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

// Drops the file's pages from the cache once they are on disk, as a long
// recording on a busy machine would find them at its end.
void evict(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The finish of an hour of audio at 128 kb/s (about 57 MB in 3600
// fragments): the packets stay where they are and one index for all of them
// is added. Only the finish is timed; with cold=1 the file's pages are no
// longer cached when it starts.
void BM_M4aFinishHour(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  const auto path = scratch("tolvar-bench-hour.m4a");
  const linuxbackend::m4a::AacEncoder encoder({platform::kAudioFormatMPEG4AAC, 1, 44100, 128000},
                                         [](std::span<const std::uint8_t>) {});
  const auto format = encoder.trackFormat();
  const std::uint64_t packets = 3600ULL * 44100 / 1024 + 1;
  const std::vector<std::uint8_t> packet(128000 / 8 * 1024 / 44100, 0x5a);
  for (auto _ : state) {
    state.PauseTiming();
    linuxbackend::m4a::M4aFile file(path.string(), format);
    for (std::uint64_t i = 0; i < packets; ++i) file.append(packet);
    file.flush();
    if (cold) evict(path);
    state.ResumeTiming();
    file.finish((packets - 1) * 1024);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_M4aFinishHour)->ArgName("cold")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
