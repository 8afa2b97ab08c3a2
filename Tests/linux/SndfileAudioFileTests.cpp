/*
 * Writes audio through SndfileAudioFile and checks the result from outside, while the writer is
 * still open and after it is gone. The expected bytes come from pattern, bufferOf wraps them as a
 * buffer, and the file is then read back twice over: by readBack through libsndfile, and by
 * riffHeader from the raw bytes. Several tests keep the writer in an inner block, because its
 * destruction is what completes the file before it is read. The failure tests provoke a bad path,
 * a foreign format or a lowered file size limit.
 */
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fakes/TemporaryDirectory.h"
#include "platform/PlatformError.h"
#include "platform/linux/wav/SndfileAudioFile.h"

namespace tolvar::testing {
namespace {

using platform::AudioFormat;
using platform::SampleFormat;

// Bytes that differ from frame to frame, so a lost or shifted buffer shows.
std::vector<std::byte> pattern(std::size_t bytes, std::size_t seed) {
  // 251 is prime, so the pattern repeats every 251 bytes and never lines up with a power-of-two
  // buffer size. Seeds 1 and 2 give 1, 8, 15 and 2, 9, 16, so swapped buffers differ from the
  // first byte.
  std::vector<std::byte> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::byte>((i * 7 + seed) % 251);
  return data;
}

// The frame count is derived from the byte count, so bytes should hold whole frames: 4096 bytes of
// 16-bit stereo, at 4 bytes a frame, make 1024 frames.
platform::AudioPCMBuffer bufferOf(const AudioFormat& format, const std::vector<std::byte>& bytes) {
  return {format, static_cast<std::uint32_t>(bytes.size() / format.bytesPerFrame()), bytes};
}

// What a second reader finds in the file, through libsndfile.
struct ReadBack {
  SF_INFO info{};
  std::vector<std::byte> bytes;
};

ReadBack readBack(const std::filesystem::path& path) {
  ReadBack result;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &result.info);
  // With a null handle sf_strerror reports the last failed open. The exception ends the calling
  // test, since there is nothing to compare.
  if (!file) throw std::runtime_error(std::string("sf_open: ") + sf_strerror(nullptr));
  // Raw reads take whole frames only.
  const auto subtype = result.info.format & SF_FORMAT_SUBMASK;
  // The last branch covers both 32-bit integers and floats, which are the other subtypes these
  // tests write.
  const std::size_t sampleSize = subtype == SF_FORMAT_PCM_16 ? 2 : subtype == SF_FORMAT_PCM_24 ? 3 : 4;
  result.bytes.resize(static_cast<std::size_t>(result.info.frames) * sampleSize *
                      static_cast<std::size_t>(result.info.channels));
  const auto read = sf_read_raw(file, result.bytes.data(), static_cast<sf_count_t>(result.bytes.size()));
  // Shrinking to what was really read makes a file shorter than its header claims show up as a
  // size mismatch instead of as trailing zeros.
  result.bytes.resize(static_cast<std::size_t>(read));
  sf_close(file);
  return result;
}

// The file's first four bytes and the size its "data" chunk header claims,
// read without libsndfile.
struct RiffHeader {
  std::string magic;
  std::uint32_t dataSize = 0;
};

RiffHeader riffHeader(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Without this a short file would keep the zero filling, and the search below would run over
  // bytes that are not in the file.
  head.resize(static_cast<std::size_t>(in.gcount()));
  RiffHeader header{head.substr(0, 4), 0};
  if (const auto data = head.find("data"); data != std::string::npos) {
    // The size follows the four-letter tag directly. RIFF stores it little-endian, so the plain
    // copy relies on a little-endian host.
    std::memcpy(&header.dataSize, head.data() + data + 4, sizeof header.dataSize);
  }
  return header;
}

class SndfileAudioFileTest : public ::testing::Test {
 protected:
  fakes::TemporaryDirectory directory;
  // Built from directory, so it has to be declared after it: members are initialised in order of
  // declaration.
  std::filesystem::path path = directory / "meeting-mic.wav";
};

// One input format and the libsndfile subtype it must turn into; name becomes the suffix of the
// generated test's name.
struct LayoutCase {
  const char* name;
  AudioFormat format;
  int subtype;
};

class SndfileLayout : public SndfileAudioFileTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SndfileLayout, WritesARiffWaveFileAtTheInputsFormatWithTheBytesAsDelivered) {
  const auto& [name, format, subtype] = GetParam();
  const auto first = pattern(1024 * format.bytesPerFrame(), 1);
  const auto second = pattern(333 * format.bytesPerFrame(), 2);
  {
    // There is no call to finish here. The 1357 frames are far less than half a second at each of
    // the rates used, so the frame count checked below depends on the destructor completing the
    // header.
    linuxbackend::wav::SndfileAudioFile file(path.string(), format);
    file.write(bufferOf(format, first));
    file.write(bufferOf(format, second));
  }

  const auto written = readBack(path);
  EXPECT_EQ(written.info.samplerate, static_cast<int>(format.sampleRate));
  EXPECT_EQ(written.info.channels, static_cast<int>(format.channelCount));
  // WAVE_FORMAT_EXTENSIBLE, which carries the channel layout.
  EXPECT_EQ(written.info.format, SF_FORMAT_WAVEX | subtype);
  EXPECT_EQ(written.info.frames, 1024 + 333);
  auto expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(written.bytes, expected);
  EXPECT_EQ(riffHeader(path).magic, "RIFF");
}

INSTANTIATE_TEST_SUITE_P(EveryInputLayout, SndfileLayout,
                         ::testing::Values(LayoutCase{"int16", {44100, 2, SampleFormat::int16}, SF_FORMAT_PCM_16},
                                           LayoutCase{"int24", {32000, 2, SampleFormat::int24}, SF_FORMAT_PCM_24},
                                           LayoutCase{"int32", {96000, 1, SampleFormat::int32}, SF_FORMAT_PCM_32},
                                           LayoutCase{"float32", {48000, 1, SampleFormat::float32}, SF_FORMAT_FLOAT},
                                           LayoutCase{"sixChannels", {48000, 6, SampleFormat::int16},
                                                      SF_FORMAT_PCM_16}),
                         [](const auto& test) { return std::string(test.param.name); });

// A slow disk is spared a header write for every piece, and a killed run
// loses little of its header: it is rewritten once half a second of audio
// has come since it last was, and at the finish.
TEST_F(SndfileAudioFileTest, RefreshesTheHeaderOnceHalfASecondOfAudioHasComeSinceItLastWas) {
  // Half a second is 24000 frames here. The first three writes add up to 12000, 23999 and 24000,
  // so only the third brings the claim up to date. Later, 54000 + 20000 = 74000 passes 72000, a
  // multiple of 24000, yet the claim stays: the count runs from the last refresh, which makes
  // 78000 the next one.
  const AudioFormat format{48000, 1, SampleFormat::float32};
  const struct {
    std::uint32_t frames;
    // What the header claims afterwards.
    std::uint32_t claimed;
  } writes[] = {{12000, 0},     {11999, 0},     {1, 24000},    {30000, 54000},
                {20000, 54000}, {3999, 54000},  {1, 78000},    {100000, 178000}};
  std::uint32_t frames = 0;
  {
    linuxbackend::wav::SndfileAudioFile file(path.string(), format);
    // The constructor alone must leave a header that a second reader can open, so a run that ends
    // before any audio still has a valid empty file.
    EXPECT_EQ(readBack(path).info.frames, 0) << "before the first write";
    EXPECT_EQ(riffHeader(path).dataSize, 0u);

    for (const auto& [length, claimed] : writes) {
      file.write(bufferOf(format, pattern(length * format.bytesPerFrame(), length)));
      frames += length;

      // The writer is still open here, so this sees what would remain if the process ended after
      // this write.
      EXPECT_EQ(readBack(path).info.frames, claimed) << "as a second reader sees it, after " << frames;
      EXPECT_EQ(riffHeader(path).dataSize, claimed * format.bytesPerFrame());
    }
    file.finish();
  }

  EXPECT_EQ(readBack(path).info.frames, frames) << "the finish claims every frame";
}

// Buffers given together go to the file in order, also more of them than
// one system call takes.
TEST_F(SndfileAudioFileTest, BuffersWrittenTogetherLandInOrder) {
  const AudioFormat format{44100, 2, SampleFormat::int16};
  // A gathered write on Linux takes at most 1024 pieces, so 2500 buffers need at least three
  // calls. The second round reuses the path, so the constructor also has to accept a file that
  // already exists.
  for (const std::size_t count : {std::size_t{3}, std::size_t{2500}}) {
    std::vector<std::vector<std::byte>> pieces;
    std::vector<platform::AudioPCMBuffer> buffers;
    std::vector<std::byte> expected;
    for (std::size_t i = 0; i < count; ++i) {
      // Lengths cycle through 7 to 11 frames, 28 to 44 bytes, so a mix-up between neighbouring
      // buffers also shifts what follows.
      pieces.push_back(pattern((7 + i % 5) * format.bytesPerFrame(), i));
      expected.insert(expected.end(), pieces.back().begin(), pieces.back().end());
    }
    // Made in a second pass, once pieces has stopped growing, so no buffer is taken from a vector
    // that push_back may still move.
    for (const auto& piece : pieces) buffers.push_back(bufferOf(format, piece));
    {
      linuxbackend::wav::SndfileAudioFile file(path.string(), format);
      file.write(buffers);
    }

    EXPECT_EQ(readBack(path).bytes, expected) << count << " buffers";
  }
}

TEST_F(SndfileAudioFileTest, AFileThatCannotBeCreatedNamesThePathAndTheReason) {
  const AudioFormat format{48000, 1, SampleFormat::float32};
  const auto missing = (directory / "no-such-folder" / "meeting-mic.wav").string();
  const auto notWav = (directory / "meeting-mic.mp3").string();

  const struct {
    std::string target;
    std::string reason;
    std::string domain;  // the table the code comes from
    long code;
  } cases[] = {
      {missing, "No such file or directory", "posix", ENOENT},
      {notWav, "not a .wav path", "sndfile", SF_ERR_UNRECOGNISED_FORMAT},
  };
  for (const auto& [target, reason, domain, code] : cases) {
    try {
      linuxbackend::wav::SndfileAudioFile file(target, format);
      // Reached only when no exception came; it records the failure and lets the remaining case
      // run.
      ADD_FAILURE() << "created " << target;
    } catch (const platform::PlatformError& error) {
      EXPECT_EQ(std::string(error.what()), "Cannot create the audio file " + target + ": " + reason);
      EXPECT_EQ(error.domain(), domain) << target;
      EXPECT_EQ(error.code(), code) << target;
    }
  }
}

// Also when it comes after buffers that are right, in one write.
TEST_F(SndfileAudioFileTest, ABufferInAnotherFormatIsRefusedAndNothingIsWritten) {
  const AudioFormat format{48000, 1, SampleFormat::float32};
  linuxbackend::wav::SndfileAudioFile file(path.string(), format);
  // Taken after construction, so it is the size of a file holding a header and no samples.
  const auto header = std::filesystem::file_size(path);
  // Mono float32 and stereo int16 both use 4 bytes a frame, so 400 bytes are 100 frames in either.
  // The sizes cannot give the mismatch away; the format itself has to be compared.
  const AudioFormat other{48000, 2, SampleFormat::int16};
  const auto right = pattern(400, 2);
  const auto wrong = pattern(400, 1);

  EXPECT_THROW(file.write(bufferOf(other, wrong)), platform::PlatformError);
  // The right buffer comes first, so the whole group has to be checked before any of it is
  // written.
  const platform::AudioPCMBuffer together[] = {bufferOf(format, right), bufferOf(other, wrong)};
  EXPECT_THROW(file.write(together), platform::PlatformError);

  EXPECT_EQ(std::filesystem::file_size(path), header);
  file.finish();
  EXPECT_EQ(readBack(path).info.frames, 0);
}

// Lowers this process's file size limit for the object's lifetime, with
// SIGXFSZ ignored so a write past it fails instead of ending the process.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit goes down, so there is no moment in which a write could
  // end the process.
  explicit FileSizeLimit(rlim_t bytes) : previousHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    // Only the soft limit changes. The hard limit stays as it was, which lets the destructor raise
    // the soft one again without privileges.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undoes the steps in reverse: the limit is restored while the signal is still ignored.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int);
};

TEST_F(SndfileAudioFileTest, AFailedWriteNamesThePathAndTheReasonAndTheFileKeepsWhatCameBefore) {
  const AudioFormat format{48000, 2, SampleFormat::int16};
  const auto buffer = pattern(4096 * format.bytesPerFrame(), 5);
  std::uint32_t framesWritten = 0;
  {
    linuxbackend::wav::SndfileAudioFile file(path.string(), format);
    // Declared after file, so it is destroyed first and the limit is lifted before the file's
    // destructor runs. Each buffer is 16384 bytes: three fit under 65536 with the header, and the
    // fourth would reach 65536 without it, so that write fails.
    FileSizeLimit limit(64 * 1024);
    try {
      for (int i = 0; i < 10; ++i) {
        file.write(bufferOf(format, buffer));
        framesWritten += 4096;
      }
      ADD_FAILURE() << "no write failed";
    } catch (const platform::PlatformError& error) {
      EXPECT_EQ(std::string(error.what()), "Cannot write to the audio file " + path.string() + ": File too large");
    }
  }

  const auto written = readBack(path);
  // At least, not exactly: whole frames of the failed buffer may have reached the disk and be
  // counted too.
  ASSERT_GE(written.info.frames, framesWritten);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), written.bytes.begin())) << "the first buffer is intact";
}

// Writes a little more than 4 GiB, so it needs room on the temporary disk;
// it is skipped when there is not enough.
TEST_F(SndfileAudioFileTest, AFileBeyondFourGibibytesBecomesRf64AndLosesNothing) {
  constexpr std::uintmax_t kLimit = std::uintmax_t{1} << 32;
  const AudioFormat format{48000, 2, SampleFormat::int16};
  if (std::filesystem::space(directory.path()).available < kLimit + (std::uintmax_t{2} << 30)) {
    GTEST_SKIP() << "needs about 6 GiB free in " << directory.path();
  }
  const auto chunk = pattern(std::size_t{1} << 20, 9);
  // 4096 chunks of 1 MiB make exactly 4 GiB, and two more carry the samples beyond what a 32-bit
  // size can hold.
  const std::size_t writes = kLimit / chunk.size() + 2;
  {
    linuxbackend::wav::SndfileAudioFile file(path.string(), format);
    for (std::size_t i = 0; i < writes; ++i) file.write(bufferOf(format, chunk));
  }

  EXPECT_EQ(riffHeader(path).magic, "RF64");
  SF_INFO info{};
  SNDFILE* reader = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(reader, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(static_cast<std::size_t>(info.frames), writes * chunk.size() / format.bytesPerFrame());
  std::vector<std::byte> tail(chunk.size());
  // Steps back one chunk, 262144 frames, from the end, to read beyond the 4 GiB mark.
  sf_seek(reader, info.frames - static_cast<sf_count_t>(chunk.size() / format.bytesPerFrame()), SEEK_SET);
  EXPECT_EQ(sf_read_raw(reader, tail.data(), static_cast<sf_count_t>(tail.size())),
            static_cast<sf_count_t>(tail.size()));
  sf_close(reader);
  EXPECT_EQ(tail, chunk) << "the last buffer is whole";
}

}  // namespace
}  // namespace tolvar::testing
