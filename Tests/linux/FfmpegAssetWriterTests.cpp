/*
 * Records a synthetic 440 Hz tone through the asset writer and checks the result by decoding the
 * file again. The fixture creates a writer with one AAC input, starts a session at a chosen frame
 * and appends time-stamped buffers; finish() then blocks until the completion has run, since the
 * file may only be decoded after that. The tests cover where buffers land on the timeline,
 * failures at the start and during recording, repeated or missing finishing, and which inputs are
 * accepted.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "DecodedAudio.h"
#include "fakes/TemporaryDirectory.h"
#include "platform/linux/FfmpegAssetWriterFactory.h"

namespace tolvar::linuxbackend {
namespace {

using platform::AudioOutputSettings;
using platform::MediaTime;
using platform::SampleBuffer;
using testing::DecodedAudio;

constexpr std::uint32_t kRate = 44100;
constexpr double kTone = 440;
const AudioOutputSettings kAac{platform::kAudioFormatMPEG4AAC, 1, kRate, 128000};

// Rounds to whole frames, so that a time such as 1.5 s becomes exactly frame 66150.
std::int64_t frames(double seconds) { return std::llround(seconds * kRate); }

// A piece of one continuous 440 Hz tone: the phase follows the time stamp, so
// pieces placed where they belong join without a seam.
SampleBuffer tone(std::int64_t firstFrame, std::int64_t count) {
  // With the sample rate as time scale one tick is one frame, so the time stamp is exact.
  SampleBuffer buffer{true, MediaTime{firstFrame, static_cast<std::int32_t>(kRate)}, kRate, 1, {}};
  for (std::int64_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(firstFrame + i) / kRate;
    buffer.samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * kTone * t)));
  }
  return buffer;
}

// Finishes and waits (generously) for the completion; returns the thread it ran on.
std::thread::id finish(platform::AssetWriter& writer) {
  std::promise<std::thread::id> done;
  writer.finishWriting([&done] { done.set_value(std::this_thread::get_id()); });
  // The promise keeps its value, so a completion that runs before this line is not missed.
  auto result = done.get_future();
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("no completion");
  return result.get();
}

class FfmpegAssetWriterTest : public ::testing::Test {
 protected:
  // A writer with its AAC input added, as the recorder builds it.
  void make(const std::filesystem::path& path) {
    writer_ = factory_.makeWriter(path.string(), platform::AssetFileType::appleM4A);
    input_ = factory_.makeAudioInput(kAac);
    input_->setExpectsMediaDataInRealTime(true);
    ASSERT_TRUE(writer_->canAddInput(*input_));
    writer_->addInput(input_);
  }
  void startAt(std::int64_t sessionFrame) {
    make(path_);
    ASSERT_TRUE(writer_->startWriting()) << writer_->error()->what();
    writer_->startSession(MediaTime{sessionFrame, static_cast<std::int32_t>(kRate)});
  }
  // Appends [from, from + seconds) of the tone in buffers of `piece` frames.
  void appendTone(std::int64_t from, double seconds, std::int64_t piece = 441) {
    // Half-open range whose last buffer is cut to what remains. At the default 441 frames a buffer
    // holds 10 ms, which does not line up with AAC's 1024-frame blocks, so samples have to be
    // carried over from one append to the next.
    for (std::int64_t at = from, end = from + frames(seconds); at < end; at += piece) {
      ASSERT_TRUE(input_->isReadyForMoreMediaData());
      ASSERT_TRUE(input_->append(tone(at, std::min(piece, end - at))));
    }
  }

  FfmpegAssetWriterFactory factory_;
  fakes::TemporaryDirectory directory_;
  // Built from directory_, which must therefore be declared before it. Members are destroyed in
  // reverse order, so the input and writer handles go before the directory.
  std::filesystem::path path_ = directory_ / "take-system.m4a";
  std::shared_ptr<platform::AssetWriter> writer_;
  std::shared_ptr<platform::AssetWriterInput> input_;
};

TEST_F(FfmpegAssetWriterTest, WritesAnAacLcMonoFileAt128kWithTheToneAndLengthOfWhatWasAppended) {
  // The session starts at the first buffer's time, far from zero, as a live stream's does.
  const std::int64_t origin = frames(1000);
  // If the origin were not subtracted, the file would last about 1003 s instead of 3.
  startAt(origin);
  appendTone(origin, 3.0);
  input_->markAsFinished();
  finish(*writer_);
  // The streamed text is evaluated only when the assertion fails, which is when an error exists to
  // be read.
  ASSERT_FALSE(writer_->error()) << writer_->error()->what();

  const DecodedAudio file(path_);
  EXPECT_EQ(file.field("codec_name"), "aac");
  EXPECT_EQ(file.field("profile"), "LC");
  EXPECT_EQ(file.audio().sampleRate(), kRate);
  EXPECT_EQ(file.field("channels"), "1");
  EXPECT_NEAR(file.number("bit_rate"), 128000, 128000 * 0.15);
  // The tolerance of 30 ms is 1323 frames, a little more than one AAC block of 1024.
  EXPECT_NEAR(file.number("duration"), 3.0, 0.03);
  EXPECT_NEAR(file.audio().seconds(), 3.0, 0.03);
  EXPECT_NEAR(file.audio().frequency(0.1, 2.9), kTone, 1.0);
}

// Buffers placed by their time stamps: lost time becomes silence, audio that
// was already written is not written twice, and nothing before the session start counts.
struct TimelineCase {
  const char* name;
  double sessionStart;
  std::vector<std::pair<double, double>> pieces;  // start, length (seconds)
  // From here on times are seconds in the finished file, counted from the session start, unlike
  // the pieces above.
  double duration;
  std::vector<std::pair<double, double>> silences;
  std::vector<std::pair<double, double>> tones;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the object's
// raw bytes.
void PrintTo(const TimelineCase& scenario, std::ostream* out) { *out << scenario.name; }

class FfmpegAssetWriterTimelineTest : public FfmpegAssetWriterTest,
                                      public ::testing::WithParamInterface<TimelineCase> {};

TEST_P(FfmpegAssetWriterTimelineTest, PlacesEachBufferAtItsPresentationTime) {
  const auto& scenario = GetParam();
  startAt(frames(scenario.sessionStart));
  // Pieces go in as listed, so a later one may start before the end of the audio already written.
  for (const auto& [start, length] : scenario.pieces) appendTone(frames(start), length);
  finish(*writer_);
  ASSERT_FALSE(writer_->error()) << writer_->error()->what();

  const DecodedAudio file(path_);
  EXPECT_NEAR(file.number("duration"), scenario.duration, 0.03);
  EXPECT_NEAR(file.audio().seconds(), scenario.duration, 0.03);
  // The ranges in the cases stay 50 ms away from each edge, because a lossy codec smears a sudden
  // change over neighbouring samples.
  for (const auto& [from, to] : scenario.silences) EXPECT_LT(file.audio().rms(from, to), 0.001) << from << "-" << to;
  for (const auto& [from, to] : scenario.tones) {
    EXPECT_NEAR(file.audio().rms(from, to), 0.5 / std::sqrt(2.0), 0.05) << from << "-" << to;
    EXPECT_NEAR(file.audio().frequency(from, to), kTone, 1.0) << from << "-" << to;
  }
}

// In the overlap case the second piece covers 0.5 to 1.5 s; its first half is already written, so
// only 1.0 to 1.5 s is added and the file ends at 1.5 s. In the session case a piece from 0.5 to
// 1.5 s meets a start at 1.0 s, which leaves 0.5 s.
INSTANTIATE_TEST_SUITE_P(
    Timeline, FfmpegAssetWriterTimelineTest,
    ::testing::Values(
        TimelineCase{"GapBecomesSilence", 0, {{0, 1}, {1.5, 1}}, 2.5, {{1.05, 1.45}}, {{0.05, 0.95}, {1.55, 2.45}}},
        TimelineCase{"LongGapBecomesSilence", 0, {{0, 0.5}, {10.5, 0.5}}, 11.0, {{0.55, 10.45}}, {{10.55, 10.95}}},
        TimelineCase{"OverlapIsTrimmed", 0, {{0, 1}, {0.5, 1}}, 1.5, {}, {{0.05, 1.45}}},
        TimelineCase{"BufferInsideWrittenTimeIsDropped", 0, {{0, 1}, {0.2, 0.2}}, 1.0, {}, {{0.05, 0.95}}},
        TimelineCase{"AudioBeforeTheSessionStartIsDropped", 1.0, {{0.5, 1}}, 0.5, {}, {{0.05, 0.45}}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(FfmpegAssetWriterTest, AnUnwritablePathFailsToStartWithATextNamingThePathAndTheReason) {
  const struct {
    std::filesystem::path path;
    std::string reason;
  } cases[] = {
      {directory_ / "missing" / "take-system.m4a", "No such file or directory"},
      {directory_.path(), "Is a directory"},
  };
  for (const auto& [path, reason] : cases) {
    make(path);
    EXPECT_FALSE(writer_->startWriting());
    ASSERT_TRUE(writer_->error());
    EXPECT_EQ(writer_->error()->localizedDescription(), "Cannot open " + path.string() + " for writing: " + reason);
    // After a failed start the input has to refuse data, so a caller that keeps appending gets a
    // clear answer.
    EXPECT_FALSE(input_->isReadyForMoreMediaData());
    EXPECT_FALSE(input_->append(tone(0, 1024)));
  }
}

TEST_F(FfmpegAssetWriterTest, AFullDiskFailsTheStartNamingThePath) {
  // This device opens normally and fails each write with ENOSPC, so the expected text says "write"
  // where the previous test has "open".
  make("/dev/full");
  EXPECT_FALSE(writer_->startWriting());
  ASSERT_TRUE(writer_->error());
  EXPECT_EQ(writer_->error()->localizedDescription(), "Cannot write /dev/full: No space left on device");
}

// Stands for a disk that fills up during the recording: the file may not grow
// past a few kilobytes while the limit is in force.
class FileSizeLimit {
 public:
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG, which the
  // writer can report. Only the soft limit is lowered, so it can be raised again without
  // privileges.
  explicit FileSizeLimit(rlim_t bytes) : previousHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is lifted before the handler returns, so no write can meet the default action while
  // the limit still holds.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  // A copy would restore the process-wide settings a second time, at the end of its own life.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int);
};

TEST_F(FfmpegAssetWriterTest, AWriteFailureWhileRecordingStopsTheInputAndIsReportedNamingThePath) {
  // At 128 kbit/s, 16 KiB is about one second of audio: enough for the start to succeed, and far
  // less than the 30 s offered below.
  const FileSizeLimit limit(16 * 1024);
  startAt(0);
  std::int64_t at = 0;
  // The result of append is ignored on purpose: the loop watches readiness, and the bound stops it
  // if the failure never shows.
  for (; at < frames(30) && input_->isReadyForMoreMediaData(); at += 1024) input_->append(tone(at, 1024));
  EXPECT_LT(at, frames(30)) << "the input kept taking data";
  finish(*writer_);
  ASSERT_TRUE(writer_->error());
  EXPECT_EQ(writer_->error()->localizedDescription(), path_.string() + ": Cannot write audio: File too large");
}

TEST_F(FfmpegAssetWriterTest, FinishingCompletesOnAnotherThreadAndFinalisesTheFileOnce) {
  startAt(0);
  appendTone(0, 1.0);
  EXPECT_NE(finish(*writer_), std::this_thread::get_id());
  EXPECT_FALSE(input_->isReadyForMoreMediaData());
  EXPECT_FALSE(input_->append(tone(frames(1.0), 1024)));
  const auto size = std::filesystem::file_size(path_);

  // Atomic because the completion may run on another thread.
  std::atomic<int> completions = 0;
  std::promise<void> second;
  writer_->finishWriting([&] {
    ++completions;
    second.set_value();
  });
  // The completion of a second finish must still arrive, while the unchanged size below shows that
  // nothing more was added to the file.
  ASSERT_EQ(second.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(completions, 1);
  EXPECT_FALSE(writer_->error());
  EXPECT_EQ(std::filesystem::file_size(path_), size);
  EXPECT_NEAR(DecodedAudio(path_).audio().seconds(), 1.0, 0.03);
}

TEST_F(FfmpegAssetWriterTest, FinishingAWriterThatNeverStartedCompletesWithAnError) {
  make(path_);
  // The completion has to run even though there is nothing to finish; otherwise finish() throws
  // after 30 s.
  finish(*writer_);
  ASSERT_TRUE(writer_->error());
  EXPECT_EQ(writer_->error()->localizedDescription(),
            path_.string() + ": Cannot finish a file that was never started");
}

TEST_F(FfmpegAssetWriterTest, AWriterReleasedWhileWritingLeavesAPlayableFile) {
  startAt(0);
  appendTone(0, 2.0);
  // Both handles are dropped without finishing. The file is decoded right afterwards, so it must
  // be complete once the writer's release returns.
  input_.reset();
  writer_.reset();
  const DecodedAudio file(path_);
  EXPECT_NEAR(file.audio().seconds(), 2.0, 0.03);
  EXPECT_NEAR(file.audio().frequency(0.1, 1.9), kTone, 1.0);
}

TEST_F(FfmpegAssetWriterTest, ABufferInAnotherFormatFailsTheWriterAndKeepsWhatWasWrittenBefore) {
  startAt(0);
  appendTone(0, 1.0);
  // The time stamp continues exactly where the tone stopped, so only the format can be the reason
  // for the refusal.
  auto stereo = tone(frames(1.0), 1024);
  stereo.sampleRate = 48000;
  stereo.channelCount = 2;
  EXPECT_FALSE(input_->append(stereo));
  ASSERT_TRUE(writer_->error());
  EXPECT_EQ(writer_->error()->localizedDescription(),
            path_.string() + ": A buffer of 48000 Hz with 2 channels does not match the track's 44100 Hz with 1");
  EXPECT_FALSE(input_->isReadyForMoreMediaData());
  finish(*writer_);
  EXPECT_NEAR(DecodedAudio(path_).audio().seconds(), 1.0, 0.03);
}

TEST_F(FfmpegAssetWriterTest, OnlyOneAacInputTheEncoderSupportsCanBeAdded) {
  const struct {
    const char* name;
    AudioOutputSettings settings;
  } refused[] = {
      {"linear PCM", {0x6c70636d, 1, kRate, 128000}},
      {"no channels", {platform::kAudioFormatMPEG4AAC, 0, kRate, 128000}},
      {"a rate AAC lacks", {platform::kAudioFormatMPEG4AAC, 1, 44101, 128000}},
      {"no bit rate", {platform::kAudioFormatMPEG4AAC, 1, kRate, 0}},
  };
  auto writer = factory_.makeWriter(path_.string(), platform::AssetFileType::appleM4A);
  for (const auto& [name, settings] : refused) {
    EXPECT_FALSE(writer->canAddInput(*factory_.makeAudioInput(settings))) << name;
  }
  auto input = factory_.makeAudioInput(kAac);
  ASSERT_TRUE(writer->canAddInput(*input));
  writer->addInput(input);
  // The settings equal those just accepted, so the refusal comes from the input already added.
  EXPECT_FALSE(writer->canAddInput(*factory_.makeAudioInput(kAac))) << "a second input";
}

}  // namespace
}  // namespace tolvar::linuxbackend
