/*
 * Records a synthetic 440 Hz tone through the writer and judges the M4A file by decoding it, by
 * running ffmpeg over it and by walking its boxes. A test goes through a fixed order: make the
 * writer and add the input, which creates the file, then start writing, start the session, append
 * buffers and finish. The finish completes on an executor thread, so helpers block until it has
 * run. Later tests disturb that path by killing a recording process, lowering the file-size limit
 * or filling a tiny tmpfs, and expect a file that still decodes. Tests that cannot mount skip
 * themselves.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "DecodedAudio.h"
#include "fakes/TemporaryDirectory.h"
#include "platform/linux/m4a/AacEncoder.h"
#include "platform/linux/BackendExecutors.h"
#include "platform/linux/m4a/M4aAssetWriter.h"

namespace tolvar::linuxbackend::m4a {
namespace {

using platform::AudioOutputSettings;
using platform::MediaTime;
using platform::SampleBuffer;
using testing::DecodedAudio;

constexpr std::uint32_t kRate = 44100;
constexpr double kTone = 440;
const AudioOutputSettings kAac{platform::kAudioFormatMPEG4AAC, 1, kRate, 128000};

// Rounds to the nearest frame, so that a product just under a whole number is not cut down a
// frame: 0.5 s gives 22050 frames and 1.5 s gives 66150. Tests convert through here to make time
// stamps and piece lengths meet exactly.
std::int64_t frames(double seconds) { return std::llround(seconds * kRate); }

// A piece of one continuous 440 Hz tone: the phase follows the time stamp, so
// pieces placed where they belong join without a seam.
SampleBuffer tone(std::int64_t firstFrame, std::int64_t count) {
  SampleBuffer buffer{true, MediaTime{firstFrame, static_cast<std::int32_t>(kRate)}, kRate, 1, {}};
  for (std::int64_t i = 0; i < count; ++i) {
    // The time comes from the absolute frame number, not from the position in the buffer, which
    // keeps the phase running from one buffer to the next. It has to be a double: 1000 s is frame
    // 44100000, beyond the 16777216 up to which a float holds every integer.
    const double t = static_cast<double>(firstFrame + i) / kRate;
    // An amplitude of 0.5 gives an RMS of 0.5 / sqrt(2), about 0.354, the level the tests look for
    // wherever the tone should be heard.
    buffer.samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * kTone * t)));
  }
  return buffer;
}

// Finishes and waits (generously) for the completion; returns the thread it ran on.
std::thread::id finish(platform::AssetWriter& writer) {
  std::promise<std::thread::id> done;
  writer.finishWriting([&done] { done.set_value(std::this_thread::get_id()); });
  // Taking the future after the call is fine even when the completion has already run: the
  // promise's shared state keeps the value until it is asked for.
  auto result = done.get_future();
  // A completion that does not come within the limit becomes an exception, which fails the one
  // test instead of hanging the whole run.
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("no completion");
  return result.get();
}

// What ffmpeg reports while decoding the whole file: empty when every packet
// decodes.
std::string decodingErrors(const std::filesystem::path& path) {
  // Decoding to the null muxer reads every packet and writes no output file. Standard error is
  // merged into the pipe because that is where ffmpeg prints its messages, and the level "error"
  // keeps its banner and statistics out of the result.
  const std::string command = "ffmpeg -v error -i '" + path.string() + "' -f null - 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  std::array<char, 4096> chunk{};
  for (std::size_t count; (count = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
    output.append(chunk.data(), count);
  }
  const int status = ::pclose(pipe);
  // A failed exit adds a text of its own, so that a run which ends badly without printing anything
  // cannot pass for the empty string that means success.
  return status == 0 ? output : output + "(ffmpeg failed)";
}

// The file's boxes in file order, a nested one as "moov/trak/...". Throws
// on a box that runs past its end or takes the large header needlessly.
std::vector<std::string> boxPaths(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reads a big-endian number of `count` bytes: 00 00 01 20 gives 0x120, which is 288. The
  // bounds-checked at() throws when a header is cut off by the end of the file, so a truncated
  // file fails the test instead of reading past the buffer.
  const auto number = [&](std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes.at(at + static_cast<std::size_t>(i));
    return value;
  };
  std::vector<std::string> paths;
  // A lambda cannot name itself, so it receives itself as `self` in order to recurse. Each call
  // handles the sibling boxes within [from, to) and passes the path of the enclosing box down as
  // the prefix of their names.
  const auto walk = [&](auto& self, std::size_t from, std::size_t to, const std::string& parent) -> void {
    static const std::vector<std::string> containers{"moov", "trak", "mdia", "minf", "stbl", "edts",
                                                     "dinf", "mvex", "moof", "traf", "udta"};
    for (std::size_t at = from; at + 8 <= to;) {
      std::uint64_t size = number(at, 4);
      std::size_t header = 8;
      // In the MP4 format a 32-bit size of 1 says that the real size follows the type as 64 bits,
      // which makes the header 16 bytes long instead of 8.
      if (size == 1) {
        size = number(at + 8, 8);
        header = 16;
        if (size <= 0xffffffffu) throw std::runtime_error("a large header that 32 bits would do in " + path.string());
      }
      // A size below the header's own length would keep the walk from moving on properly. The size
      // 0, which the format uses for a box reaching to the end of the file, is refused here too: a
      // finished file has to state its sizes.
      if (size < header || at + size > to) throw std::runtime_error("a box runs past its end in " + path.string());
      const std::string type(bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                             bytes.begin() + static_cast<std::ptrdiff_t>(at) + 8);
      paths.push_back(parent + type);
      // Only boxes that hold nothing but other boxes are entered. Others, such as mdat, carry
      // payload that would be misread as box headers.
      if (std::find(containers.begin(), containers.end(), type) != containers.end()) {
        self(self, at + header, at + size, parent + type + "/");
      }
      at += size;
    }
  };
  walk(walk, 0, bytes.size(), "");
  return paths;
}

// Shared ground of the writer tests. Members are built in the order of declaration and destroyed
// in reverse: the factory needs the executors, the path needs the directory, and writer and input
// go first at the end. A test that wants its file elsewhere changes `path_` before calling
// startAt() or make(). An ASSERT inside a helper ends that helper, not the test that called it.
class M4aAssetWriterTest : public ::testing::Test {
 protected:
  // A writer with its AAC input added, as the recorder builds it.
  void make(const std::filesystem::path& path) {
    writer_ = factory_.makeWriter(path.string(), platform::AssetFileType::appleM4A);
    input_ = factory_.makeAudioInput(kAac);
    input_->setExpectsMediaDataInRealTime(true);
    ASSERT_TRUE(writer_->canAddInput(*input_));
    // Adding the input already creates the file and writes its header, so whatever the file
    // depends on, such as a mount or a size limit, has to be in place before make() is called.
    writer_->addInput(input_);
  }
  // Takes the steps in the order the writer needs: input added, writing started, session started.
  // `sessionFrame` is the time stamp that becomes time zero of the file, so a session started at
  // frame 44100 plays a buffer stamped 44100 at once.
  void startAt(std::int64_t sessionFrame) {
    make(path_);
    ASSERT_TRUE(writer_->startWriting()) << writer_->error()->what();
    writer_->startSession(MediaTime{sessionFrame, static_cast<std::int32_t>(kRate)});
  }
  // Appends [from, from + seconds) of the tone in buffers of `piece` frames.
  void appendTone(std::int64_t from, double seconds, std::int64_t piece = 441) {
    appendFrames(from, frames(seconds), piece);
  }
  void appendFrames(std::int64_t from, std::int64_t count, std::int64_t piece = 441) {
    // The last buffer is cut to what remains: 132544 frames in pieces of 441 make 300 full buffers
    // and one of 244. A `count` of zero appends nothing.
    for (std::int64_t at = from, end = from + count; at < end; at += piece) {
      ASSERT_TRUE(input_->isReadyForMoreMediaData());
      // The append has to succeed for each buffer, also for one the timeline drops because its
      // time lies before the session or is already written. Tests that expect a refusal call
      // append() themselves.
      ASSERT_TRUE(input_->append(tone(at, std::min(piece, end - at))));
    }
  }

  // First, so it outlives the writers whose finish runs on it.
  BackendExecutors executors_;
  M4aAssetWriterFactory factory_{executors_.blocking()};
  fakes::TemporaryDirectory directory_;
  std::filesystem::path path_ = directory_ / "take-system.m4a";
  std::shared_ptr<platform::AssetWriter> writer_;
  std::shared_ptr<platform::AssetWriterInput> input_;
};

TEST_F(M4aAssetWriterTest, WritesAnAacLcMonoFileAt128kWithTheToneAndLengthOfWhatWasAppended) {
  // The session starts at the first buffer's time, far from zero, as a live stream's does.
  const std::int64_t origin = frames(1000);
  startAt(origin);
  appendTone(origin, 3.0);
  input_->markAsFinished();
  finish(*writer_);
  ASSERT_FALSE(writer_->error()) << writer_->error()->what();

  const DecodedAudio file(path_);
  EXPECT_EQ(file.field("codec_name"), "aac");
  EXPECT_EQ(file.field("profile"), "LC");
  EXPECT_EQ(file.audio().sampleRate(), kRate);
  EXPECT_EQ(file.field("channels"), "1");
  // The encoder's rate varies with the content, so 15 percent either way is accepted: 108800 to
  // 147200 bits per second.
  EXPECT_NEAR(file.number("bit_rate"), 128000, 128000 * 0.15);
  EXPECT_NEAR(file.number("duration"), 3.0, 0.03);
  EXPECT_NEAR(file.audio().seconds(), 3.0, 0.03);
  // The measured stretch keeps 0.1 s away from both ends, where the encoder's start and the
  // padding of the last packet could disturb the frequency.
  EXPECT_NEAR(file.audio().frequency(0.1, 2.9), kTone, 1.0);
}

// Buffers placed by their time stamps: lost time becomes silence, audio that
// was already written is not written twice, and nothing before the session start counts.
struct TimelineCase {
  const char* name;
  double sessionStart;
  std::vector<std::pair<double, double>> pieces;  // start, length (seconds)
  double duration;
  std::vector<std::pair<double, double>> silences;
  std::vector<std::pair<double, double>> tones;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// instead of a dump of its bytes.
void PrintTo(const TimelineCase& scenario, std::ostream* out) { *out << scenario.name; }

class M4aAssetWriterTimelineTest : public M4aAssetWriterTest,
                                      public ::testing::WithParamInterface<TimelineCase> {};

TEST_P(M4aAssetWriterTimelineTest, PlacesEachBufferAtItsPresentationTime) {
  const auto& scenario = GetParam();
  startAt(frames(scenario.sessionStart));
  // Pieces go in as buffers of 441 frames, 10 ms each. In the overlap case the second piece
  // therefore begins with 50 buffers that lie in time already written, followed by 50 that extend
  // the file to 1.5 s.
  for (const auto& [start, length] : scenario.pieces) appendTone(frames(start), length);
  finish(*writer_);
  ASSERT_FALSE(writer_->error()) << writer_->error()->what();

  const DecodedAudio file(path_);
  // The tolerance of 0.03 s is 1323 frames, which leaves room for the track ending on a whole
  // packet of 1024 frames.
  EXPECT_NEAR(file.number("duration"), scenario.duration, 0.03);
  EXPECT_NEAR(file.audio().seconds(), scenario.duration, 0.03);
  for (const auto& [from, to] : scenario.silences) EXPECT_LT(file.audio().rms(from, to), 0.001) << from << "-" << to;
  for (const auto& [from, to] : scenario.tones) {
    // Level and frequency are both checked because they catch different errors: a missing stretch
    // lowers the RMS, while audio joined at the wrong place breaks the phase and shifts the
    // measured frequency.
    EXPECT_NEAR(file.audio().rms(from, to), 0.5 / std::sqrt(2.0), 0.05) << from << "-" << to;
    EXPECT_NEAR(file.audio().frequency(from, to), kTone, 1.0) << from << "-" << to;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Timeline, M4aAssetWriterTimelineTest,
    ::testing::Values(
        TimelineCase{"GapBecomesSilence", 0, {{0, 1}, {1.5, 1}}, 2.5, {{1.05, 1.45}}, {{0.05, 0.95}, {1.55, 2.45}}},
        TimelineCase{"LongGapBecomesSilence", 0, {{0, 0.5}, {10.5, 0.5}}, 11.0, {{0.55, 10.45}}, {{10.55, 10.95}}},
        TimelineCase{"OverlapIsTrimmed", 0, {{0, 1}, {0.5, 1}}, 1.5, {}, {{0.05, 1.45}}},
        TimelineCase{"BufferInsideWrittenTimeIsDropped", 0, {{0, 1}, {0.2, 0.2}}, 1.0, {}, {{0.05, 0.95}}},
        TimelineCase{"AudioBeforeTheSessionStartIsDropped", 1.0, {{0.5, 1}}, 0.5, {}, {{0.05, 0.45}}}),
    [](const auto& test) { return std::string(test.param.name); });

// The file is made with its header when the input is added, at the
// recording's start, so the start fails when it cannot be.
TEST_F(M4aAssetWriterTest, AFileThatCannotBeMadeFailsAddingTheInputWithATextNamingThePathAndTheReason) {
  // Three ways to fail, at different steps: the parent directory is missing, the path is a
  // directory, and /dev/full opens normally but answers each write with ENOSPC. That is why the
  // last text says "Cannot write" and the others "Cannot open".
  const struct {
    std::filesystem::path path;
    std::string text;
    long errorNumber;
  } cases[] = {
      {directory_ / "missing" / "take-system.m4a",
       "Cannot open " + (directory_ / "missing" / "take-system.m4a").string() + " for writing: No such file or directory",
       ENOENT},
      {directory_.path(), "Cannot open " + directory_.path().string() + " for writing: Is a directory", EISDIR},
      {"/dev/full", "Cannot write /dev/full: No space left on device", ENOSPC},
  };
  for (const auto& [path, text, errorNumber] : cases) {
    SCOPED_TRACE(path.string());
    auto writer = factory_.makeWriter(path.string(), platform::AssetFileType::appleM4A);
    auto input = factory_.makeAudioInput(kAac);
    ASSERT_TRUE(writer->canAddInput(*input));
    try {
      writer->addInput(input);
      // Reaching this line means that addInput() returned although it had to throw.
      ADD_FAILURE() << "the input was added";
    } catch (const platform::PlatformError& error) {
      EXPECT_EQ(error.localizedDescription(), text);
      EXPECT_EQ(error.domain(), "posix");
      EXPECT_EQ(error.code(), errorNumber);
    }
  }
  // A start that fails on a full disk takes its file away again. That cleanup must spare a path
  // that is not a regular file, or a run with enough rights would delete the device node.
  EXPECT_TRUE(std::filesystem::exists("/dev/full")) << "a device is never removed";
}

TEST_F(M4aAssetWriterTest, AFileMadeButNeverStartedIsAValidEmptyM4a) {
  make(path_);
  EXPECT_EQ(decodingErrors(path_), "") << "with the fragments' header";
  EXPECT_EQ(DecodedAudio(path_).audio().samples().size(), 0u);
  // The input is still held here, so releasing the writer has to be enough to finish the file.
  // Before this line the file has the header meant for fragments, after it the finished form with
  // a single moov.
  writer_.reset();
  EXPECT_EQ(decodingErrors(path_), "") << "finished empty";
  const auto boxes = boxPaths(path_);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
  EXPECT_EQ(DecodedAudio(path_).audio().samples().size(), 0u);
}

// Stands for a disk that fills up during the recording: the file may not grow
// past a few kilobytes while the limit is in force.
class FileSizeLimit {
 public:
  // Going past the limit raises SIGXFSZ, which by default kills the process. Ignoring it makes the
  // write fail with EFBIG instead, and it is ignored before the limit is lowered so that no write
  // can meet the limit with the default action in place.
  explicit FileSizeLimit(rlim_t bytes) : previousHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    // Only the soft limit is lowered. The hard limit stays as it was, because a process without
    // privileges could not raise it again in the destructor.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undoes the steps in reverse: the limit is lifted while the signal is still ignored, and the
  // earlier handler returns afterwards.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  // A copy would restore the limit and the handler a second time, possibly while the original is
  // still meant to be in force.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int);
};

TEST_F(M4aAssetWriterTest, AWriteFailureIsReportedNamingThePathAndTheInputGoesOn) {
  // At 128 kbit/s a second of audio takes about 16000 bytes, so 16 KiB are used up after roughly
  // one second, long before the 30 s at which the loop gives up.
  const FileSizeLimit limit(16 * 1024);
  startAt(0);
  std::int64_t at = 0;
  // `at` moves on only after an accepted buffer, so it ends as the start of the refused one, which
  // is also the number of frames taken.
  for (; at < frames(30) && input_->append(tone(at, 1024)); at += 1024) {
  }
  EXPECT_LT(at, frames(30)) << "the file never met its limit";
  EXPECT_TRUE(input_->isReadyForMoreMediaData());
  // This buffer starts a second after the refused one and is long enough to make the writer try
  // the disk again, which still refuses.
  EXPECT_FALSE(input_->append(tone(at + frames(1.0), frames(1.0)))) << "a second of audio, not written";
  finish(*writer_);
  ASSERT_TRUE(writer_->error());
  EXPECT_EQ(writer_->error()->localizedDescription(), path_.string() + ": Cannot write audio: File too large");
  EXPECT_LE(std::filesystem::file_size(path_), 16u * 1024);
  EXPECT_EQ(decodingErrors(path_), "");
}

TEST_F(M4aAssetWriterTest, FinishingCompletesOnAnotherThreadAndFinalisesTheFileOnce) {
  startAt(0);
  appendTone(0, 1.0);
  EXPECT_NE(finish(*writer_), std::this_thread::get_id());
  // Once finished, the input reports itself as not ready and refuses buffers, unlike after a
  // failed write, where it stays ready.
  EXPECT_FALSE(input_->isReadyForMoreMediaData());
  EXPECT_FALSE(input_->append(tone(frames(1.0), 1024)));
  const auto size = std::filesystem::file_size(path_);

  std::atomic<int> completions = 0;
  std::promise<void> second;
  // A second finish must still call its completion, or a caller waiting for it would hang. It must
  // also leave the file alone, which the unchanged size below shows.
  writer_->finishWriting([&] {
    ++completions;
    second.set_value();
  });
  ASSERT_EQ(second.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(completions, 1);
  EXPECT_FALSE(writer_->error());
  EXPECT_EQ(std::filesystem::file_size(path_), size);
  EXPECT_NEAR(DecodedAudio(path_).audio().seconds(), 1.0, 0.03);
}

TEST_F(M4aAssetWriterTest, FinishingAWriterThatNeverStartedCompletesWithAnError) {
  make(path_);
  finish(*writer_);
  ASSERT_TRUE(writer_->error());
  EXPECT_EQ(writer_->error()->localizedDescription(),
            path_.string() + ": Cannot finish a file that was never started");
}

TEST_F(M4aAssetWriterTest, AWriterReleasedWhileWritingLeavesAPlayableFile) {
  startAt(0);
  appendTone(0, 2.0);
  input_.reset();
  // The file is read as soon as this returns, so the release itself has to complete the file,
  // without a finishWriting() and without a completion to wait for.
  writer_.reset();
  const DecodedAudio file(path_);
  EXPECT_NEAR(file.audio().seconds(), 2.0, 0.03);
  EXPECT_NEAR(file.audio().frequency(0.1, 1.9), kTone, 1.0);
}

TEST_F(M4aAssetWriterTest, ABufferInAnotherFormatIsRefusedAndReportedAndLaterBuffersAreStillTaken) {
  startAt(0);
  appendTone(0, 1.0);
  // The samples stay those of the mono tone, only the declared rate and channel count change. The
  // refusal rests on these two fields.
  auto stereo = tone(frames(1.0), 1024);
  stereo.sampleRate = 48000;
  stereo.channelCount = 2;
  EXPECT_FALSE(input_->append(stereo));
  ASSERT_TRUE(writer_->error());
  const std::string refused =
      path_.string() + ": A buffer of 48000 Hz with 2 channels does not match the track's 44100 Hz with 1";
  EXPECT_EQ(writer_->error()->localizedDescription(), refused);
  // The tone goes on at exactly 1.0 s, where the refused buffer stood. The total of 2.0 s at an
  // even frequency shows that the refusal used up no time in the track.
  appendTone(frames(1.0), 1.0);
  finish(*writer_);
  EXPECT_EQ(writer_->error()->localizedDescription(), refused) << "the first failure is kept";
  const DecodedAudio file(path_);
  EXPECT_NEAR(file.audio().seconds(), 2.0, 0.03);
  EXPECT_NEAR(file.audio().frequency(0.1, 1.9), kTone, 1.0);
}

TEST_F(M4aAssetWriterTest, OnlyOneAacInputTheEncoderSupportsCanBeAdded) {
  // Each entry differs from the accepted `kAac` in a single setting, so a refusal can be put down
  // to that setting alone.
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
  EXPECT_FALSE(writer->canAddInput(*factory_.makeAudioInput(kAac))) << "a second input";
}

// Where the tone stands against its time stamps, in radians: 0 when the
// decoded audio starts exactly at the first frame appended.
double tonePhase(const testing::AudioSamples& audio, std::int64_t count) {
  double inPhase = 0;
  double quadrature = 0;
  const double step = 2 * M_PI * kTone / kRate;
  for (std::int64_t i = 0; i < count; ++i) {
    inPhase += audio.samples().at(static_cast<std::size_t>(i)) * std::sin(step * static_cast<double>(i));
    quadrature += audio.samples().at(static_cast<std::size_t>(i)) * std::cos(step * static_cast<double>(i));
  }
  return std::atan2(quadrature, inPhase);
}

// Decoders play whole AAC packets, so the track ends where the encoder's
// priming (1600 frames) plus the audio fill whole packets of 1024, at the
// such point nearest to the audio appended: a shorter rest is dropped, a
// longer one completed with silence, a lone short piece kept (completed so
// that the priming and the end of the audio fall in different packets).
struct LengthCase {
  const char* name;
  std::int64_t appended;
  std::int64_t played;
};

void PrintTo(const LengthCase& scenario, std::ostream* out) { *out << scenario.name; }

class M4aAssetWriterLengthTest : public M4aAssetWriterTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(M4aAssetWriterLengthTest, AFinishedFileHasOneIndexAndPlaysTheAudioAppendedFromItsFirstFrame) {
  const auto& scenario = GetParam();
  // At 440 Hz, 50 s are 22000 whole cycles, so the first appended frame has phase 0 and
  // tonePhase() can compare with 0 directly.
  startAt(frames(50));
  appendFrames(frames(50), scenario.appended);
  finish(*writer_);
  ASSERT_FALSE(writer_->error()) << writer_->error()->what();

  const auto boxes = boxPaths(path_);
  EXPECT_EQ(boxes.front(), "ftyp");
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), "mdat"), boxes.end());
  // Fragment boxes belong to a file still being recorded. Once finished, a single moov indexes the
  // audio, and a leftover moof or mvex would mean that the conversion was incomplete.
  for (const auto& box : boxes) {
    EXPECT_EQ(box.find("moof"), std::string::npos) << box;
    EXPECT_EQ(box.find("mvex"), std::string::npos) << box;
  }
  EXPECT_EQ(decodingErrors(path_), "");
  const DecodedAudio file(path_);
  EXPECT_EQ(static_cast<std::int64_t>(file.audio().samples().size()), scenario.played);
  EXPECT_NEAR(file.number("duration") * kRate, static_cast<double>(scenario.played), 0.5);
  // The compared stretch never exceeds what was appended, so the silence that completes a short
  // piece stays out of the phase.
  EXPECT_NEAR(tonePhase(file.audio(), std::min<std::int64_t>(scenario.appended, frames(0.5))), 0.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Lengths, M4aAssetWriterLengthTest,
                         ::testing::Values(LengthCase{"WholePackets", 1024 * 129 + 448, 1024 * 129 + 448},
                                           LengthCase{"AShortRestIsDropped", 1024 * 129 + 748, 1024 * 129 + 448},
                                           LengthCase{"ALongRestIsCompleted", 1024 * 130 + 124, 1024 * 130 + 448},
                                           LengthCase{"ALoneShortPieceIsKept", 300, 1024 + 448}),
                         [](const auto& test) { return std::string(test.param.name); });

// A recording process killed at some moment: what it appended is shared with
// the test through memory that outlives it.
struct Progress {
  std::atomic<std::int64_t> appended{0};
  std::atomic<bool> resting{false};
};

// In a child process: records the tone until killed, as fast as the encoder
// goes, or rests after `restAfter` frames when that is positive.
[[noreturn]] void recordUntilKilled(const std::filesystem::path& path, std::int64_t restAfter, Progress& progress) {
  BackendExecutors executors;
  M4aAssetWriterFactory factory(executors.blocking());
  auto writer = factory.makeWriter(path.string(), platform::AssetFileType::appleM4A);
  auto input = factory.makeAudioInput(kAac);
  writer->addInput(input);
  // _exit() leaves without running the exit handlers and stream flushes inherited from the test
  // process. The differing codes show up in the status the parent prints.
  if (!writer->startWriting()) ::_exit(2);
  writer->startSession(MediaTime{0, static_cast<std::int32_t>(kRate)});
  for (std::int64_t at = 0; restAfter <= 0 || at < restAfter; at += 441) {
    if (!input->append(tone(at, 441))) ::_exit(3);
    // Stored after the append has returned, so a kill between the two leaves the count one buffer,
    // 10 ms, too low. The parent's upper bound of 0.05 s covers that.
    progress.appended = at + 441;
  }
  progress.resting = true;
  while (true) ::pause();
}

struct KillCase {
  const char* name;
  std::int64_t restAfter;  // frames; 0 to be killed while appending
};

void PrintTo(const KillCase& scenario, std::ostream* out) { *out << scenario.name; }

// Forks from a process of one thread: a thread of the parent caught holding a
// lock of the allocator (a sanitizer's is not made safe across fork) would
// leave the child stuck at its next allocation, so this fixture starts none.
class M4aAssetWriterKillTest : public ::testing::TestWithParam<KillCase> {
 protected:
  fakes::TemporaryDirectory directory_;
  std::filesystem::path path_ = directory_ / "take-system.m4a";
};

TEST_P(M4aAssetWriterKillTest, AKilledRecordingLeavesAFileThatPlaysToWithinASecondAndAHalfOfTheKill) {
  // Mapped before the fork, since only a mapping that exists by then is shared by both processes.
  void* shared = ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* progress = new (shared) Progress;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child does not return from this call, so it cannot run the parent's checks or the rest of
  // the test program.
  if (child == 0) recordUntilKilled(path_, GetParam().restAfter, *progress);

  const auto waitUntil = [&](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The wait ends on the condition, after 60 s, or as soon as the child has ended: waitpid()
    // with WNOHANG returns 0 only while it is still running.
    while (!condition() && std::chrono::steady_clock::now() < deadline && ::waitpid(child, nullptr, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // A random delay lets the kill fall at a different point between two fragments in each run. The
  // trace below prints it, so a failure shows the moment that caused it.
  std::mt19937 random(std::random_device{}());
  const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<>(0, 300)(random));
  if (GetParam().restAfter > 0) {
    waitUntil([&] { return progress->resting.load(); });
  } else {
    // Two seconds of audio come first, so that with at most 1.5 s lost at least 0.5 s remain for
    // the frequency and level checks, which leave out 0.1 s at each end.
    waitUntil([&] { return progress->appended >= frames(2); });
    std::this_thread::sleep_for(delay);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the recording ended by itself: " << status;
  // Read after waitpid() has confirmed the child's end, so the number is final, and before the
  // mapping goes away.
  const double killedAt = static_cast<double>(progress->appended.load()) / kRate;
  ::munmap(shared, sizeof(Progress));

  SCOPED_TRACE("killed after " + std::to_string(killedAt) + " s of audio, " + std::to_string(delay.count()) + " ms in");
  EXPECT_EQ(decodingErrors(path_), "");
  const DecodedAudio file(path_);
  const double seconds = file.audio().seconds();
  // For the resting case, killed at 5.5 s, the file has to play between 4.0 and 5.55 s.
  EXPECT_GE(seconds, killedAt - 1.5);
  EXPECT_LE(seconds, killedAt + 0.05);
  EXPECT_NEAR(file.audio().frequency(0.1, seconds - 0.1), kTone, 1.0);
  EXPECT_NEAR(file.audio().rms(0.1, seconds - 0.1), 0.5 / std::sqrt(2.0), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Kills, M4aAssetWriterKillTest,
                         ::testing::Values(KillCase{"WhileResting", frames(5.5)}, KillCase{"WhileAppending", 0}),
                         [](const auto& test) { return std::string(test.param.name); });

// A filesystem of a few kilobytes over `directory`, mounted in a mount
// namespace of this process's own, so nothing outside the test sees it.
class SmallFilesystem {
 public:
  SmallFilesystem(const std::filesystem::path& directory, std::size_t bytes) : directory_(directory) {
    std::filesystem::create_directories(directory_);
    const std::string options = "size=" + std::to_string(bytes);
    // The new namespace starts with copies of the mounts that may still pass changes on to the
    // host, so they are made private before the tmpfs is mounted. The chain stops at the first
    // call that fails, which leaves that call's errno for the message. The failure is kept rather
    // than thrown, so tests can skip where mounting is not permitted.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", directory_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      failure_ = std::strerror(errno);
    }
  }
  ~SmallFilesystem() {
    // The fixture releases its writer after the test's locals are gone, so the file may still be
    // open here. A plain unmount would then fail as busy, while MNT_DETACH takes the mount away at
    // once and lets the open file end later.
    if (failure_.empty()) ::umount2(directory_.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  // Empty once mounted, else why not.
  const std::string& failure() const { return failure_; }

 private:
  std::filesystem::path directory_;
  std::string failure_;
};

struct FullDiskCase {
  const char* name;
  bool smallFilesystem;  // else a file-size limit
  const char* reason;
};

void PrintTo(const FullDiskCase& scenario, std::ostream* out) { *out << scenario.name; }

class M4aAssetWriterFullDiskTest : public M4aAssetWriterTest,
                                      public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(M4aAssetWriterFullDiskTest, TheFirstFailedWriteIsReportedAtOnceAndWhatWasWrittenStillPlays) {
  const auto& scenario = GetParam();
  constexpr std::size_t kRoom = 64 * 1024;  // about three seconds of audio
  // The two are optional because a case uses one of them, and they are declared out here so that
  // the one in use stays in force until the test ends.
  std::optional<SmallFilesystem> filesystem;
  std::optional<FileSizeLimit> limit;
  if (scenario.smallFilesystem) {
    filesystem.emplace(directory_ / "small", kRoom);
    if (!filesystem->failure().empty()) GTEST_SKIP() << "cannot mount a small filesystem: " << filesystem->failure();
    // Set after the mount: a file created earlier would lie in the directory underneath and not
    // feel the small size.
    path_ = directory_ / "small" / "take-system.m4a";
  } else {
    limit.emplace(kRoom);
  }
  startAt(0);
  std::int64_t appended = 0;
  while (appended < frames(60) && input_->append(tone(appended, 441))) appended += 441;
  ASSERT_LT(appended, frames(60)) << "the file never filled up";
  ASSERT_TRUE(writer_->error()) << "the failure is not reported until the finish";
  const std::string reported = path_.string() + ": Cannot write audio: " + scenario.reason;
  EXPECT_EQ(writer_->error()->localizedDescription(), reported);
  EXPECT_TRUE(input_->isReadyForMoreMediaData()) << "the writer waits for room";

  // Before any finish, as a crash would leave it: every fragment before the failure.
  EXPECT_EQ(decodingErrors(path_), "");
  // Measured before the finish, as the reference for the checks after it: finishing must not lose
  // audio that was already playable.
  const double written = DecodedAudio(path_).audio().seconds();
  EXPECT_GE(written, static_cast<double>(appended) / kRate - 1.5);

  finish(*writer_);
  ASSERT_TRUE(writer_->error());
  EXPECT_EQ(writer_->error()->localizedDescription(), reported);
  EXPECT_EQ(decodingErrors(path_), "");
  // The audio written, then silence for what the disk refused, as far as the
  // disk takes the few bytes of silent packets: never past what was appended.
  const DecodedAudio file(path_);
  const double seconds = file.audio().seconds();
  // The finished file may be shorter than the unfinished one by the encoder's priming and one
  // frame, together 1601 frames or about 0.036 s.
  EXPECT_GE(seconds, written - (AacEncoder::kPrimingFrames + 1.0) / kRate);
  EXPECT_LE(seconds, static_cast<double>(appended) / kRate + 0.05);
  EXPECT_NEAR(file.audio().frequency(0.1, written - 0.1), kTone, 1.0);
  // A silent tail is checked only when it is long enough: past 0.2 s, the window that leaves out
  // 0.1 s at its start and 0.05 s at its end still holds at least 0.05 s.
  if (seconds > written + 0.2) {
    EXPECT_LT(file.audio().rms(written + 0.1, seconds - 0.05), 0.01);
  }
}

INSTANTIATE_TEST_SUITE_P(FullDisks, M4aAssetWriterFullDiskTest,
                         ::testing::Values(FullDiskCase{"SmallFilesystem", true, "No space left on device"},
                                           FullDiskCase{"FileSizeLimit", false, "File too large"}),
                         [](const auto& test) { return std::string(test.param.name); });

// Fills what is left of the filesystem at `directory` with a file of its
// own, up to the last page, and returns it: removing it frees the room again.
std::filesystem::path fillUp(const std::filesystem::path& directory) {
  const auto filler = directory / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + filler.string());
  const std::vector<char> page(4096);
  // Writing the zeros really takes up pages, where merely extending the file would leave a hole
  // and free space. The loop ends when a write fails or takes nothing, which here is how a full
  // disk shows.
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  ::close(fd);
  return filler;
}

TEST_F(M4aAssetWriterTest, AFullDiskThatFreesAgainResumesWithSilenceForTheLostAudio) {
  // Six seconds of audio need about 96 KB, so 1 MiB leaves ample room and the disk is full only
  // while the filler exists.
  SmallFilesystem filesystem(directory_ / "small", 1024 * 1024);
  if (!filesystem.failure().empty()) GTEST_SKIP() << "cannot mount a small filesystem: " << filesystem.failure();
  path_ = directory_ / "small" / "take-system.m4a";
  startAt(0);
  appendTone(0, 2.0);
  ASSERT_FALSE(writer_->error());

  const auto filler = fillUp(directory_ / "small");
  // The results are ignored on purpose: the writer takes buffers until a fragment is due, so some
  // appends succeed and others fail. The error below is what counts.
  for (std::int64_t at = frames(2.0); at < frames(4.0); at += 441) input_->append(tone(at, 441));
  ASSERT_TRUE(writer_->error()) << "the fragments of the full disk were written";
  const std::string reported = path_.string() + ": Cannot write audio: No space left on device";
  EXPECT_EQ(writer_->error()->localizedDescription(), reported);
  std::filesystem::remove(filler);
  // Each append here is asserted, so the writer has to resume as soon as there is room, without
  // being restarted.
  appendTone(frames(4.0), 2.0);
  finish(*writer_);

  EXPECT_EQ(writer_->error()->localizedDescription(), reported) << "the run still fails with the reason";
  EXPECT_EQ(decodingErrors(path_), "");
  const DecodedAudio file(path_);
  // The fragments due at about 3 and 4 s were lost: [1.96, 3.96) s once the priming is skipped.
  EXPECT_NEAR(file.audio().seconds(), 6.0, 0.03);
  // The three windows keep clear of the edges of the gap at 1.96 and 3.96 s, where tone and
  // silence meet within a packet.
  EXPECT_NEAR(file.audio().rms(0.1, 1.8), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_LT(file.audio().rms(2.1, 3.8), 0.01);
  EXPECT_NEAR(file.audio().rms(4.2, 5.9), 0.5 / std::sqrt(2.0), 0.05);
  EXPECT_NEAR(file.audio().frequency(4.2, 5.9), kTone, 1.0);
  EXPECT_NEAR(tonePhase(file.audio(), frames(0.5)), 0.0, 0.1) << "the audio before the gap keeps its place";
}

// A disk with `free` bytes left when the recording starts: the file is a
// valid M4A from its start, or the start fails with the reason and leaves no file.
struct NearlyFullCase {
  const char* name;
  std::size_t free;
  bool started;
};

void PrintTo(const NearlyFullCase& scenario, std::ostream* out) { *out << scenario.name; }

class M4aAssetWriterNearlyFullTest : public M4aAssetWriterTest,
                                     public ::testing::WithParamInterface<NearlyFullCase> {};

TEST_P(M4aAssetWriterNearlyFullTest, TheFileIsAValidM4aOrTheStartFailsWithTheReason) {
  const auto& scenario = GetParam();
  SmallFilesystem filesystem(directory_ / "small", 1024 * 1024);
  if (!filesystem.failure().empty()) GTEST_SKIP() << "cannot mount a small filesystem: " << filesystem.failure();
  const auto filler = fillUp(directory_ / "small");
  // Shortening the filler gives back exactly the space wanted: 16 KiB are four pages of 4096
  // bytes, and 0 leaves the disk full.
  std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - scenario.free);
  path_ = directory_ / "small" / "take-system.m4a";

  // Built by hand instead of through make(), because addInput() may throw here and the test has to
  // catch the text.
  writer_ = factory_.makeWriter(path_.string(), platform::AssetFileType::appleM4A);
  input_ = factory_.makeAudioInput(kAac);
  std::optional<std::string> startError;
  try {
    writer_->addInput(input_);
  } catch (const platform::PlatformError& error) {
    startError = error.localizedDescription();
  }
  // Compares both ways: a start that fails unexpectedly prints its reason, and one that succeeds
  // unexpectedly prints "started".
  ASSERT_EQ(!startError, scenario.started) << startError.value_or("started");
  if (startError) {
    EXPECT_EQ(*startError, "Cannot write " + path_.string() + ": No space left on device");
    EXPECT_FALSE(std::filesystem::exists(path_));
    return;
  }
  EXPECT_EQ(decodingErrors(path_), "") << "valid from the start";
  ASSERT_TRUE(writer_->startWriting());
  writer_->startSession(MediaTime{0, static_cast<std::int32_t>(kRate)});
  // 16 KiB hold about one of these five seconds, so appends are expected to fail and their results
  // are not checked. What matters is that the file stays decodable.
  for (std::int64_t at = 0; at < frames(5.0); at += 441) input_->append(tone(at, 441));
  EXPECT_EQ(decodingErrors(path_), "") << "valid while recording";
  finish(*writer_);
  EXPECT_EQ(decodingErrors(path_), "") << "valid once finished";
  // ffmpeg may tolerate a damaged box structure, so the sizes are walked as well; boxPaths()
  // throws on one that does not fit.
  EXPECT_NO_THROW(boxPaths(path_));
  EXPECT_LE(DecodedAudio(path_).audio().seconds(), 5.05);
}

INSTANTIATE_TEST_SUITE_P(NearlyFullDisks, M4aAssetWriterNearlyFullTest,
                         ::testing::Values(NearlyFullCase{"SixteenKilobytesFree", 16 * 1024, true},
                                           NearlyFullCase{"NothingFree", 0, false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tolvar::linuxbackend::m4a
