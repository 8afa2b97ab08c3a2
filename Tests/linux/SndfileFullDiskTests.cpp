#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "fakes/FileContents.h"
#include "fakes/TemporaryDirectory.h"
#include "platform/PlatformError.h"
#include "platform/linux/wav/SndfileAudioFile.h"

namespace tolvar::testing {
namespace {

using platform::AudioFormat;
using platform::SampleFormat;

// Three channels of 24-bit samples: 9 bytes a frame, which no page or block
// size divides, so a write that runs out of room stops inside a frame.
const AudioFormat kFormat{48000, 3, SampleFormat::int24};
constexpr std::size_t kFramesAPiece = 4000;

std::vector<std::byte> piece(std::size_t index) {
  std::vector<std::byte> data(kFramesAPiece * kFormat.bytesPerFrame());
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>((i * 13 + index * 31) % 251);
  return data;
}

platform::AudioPCMBuffer bufferOf(const std::vector<std::byte>& bytes) {
  return {kFormat, static_cast<std::uint32_t>(bytes.size() / kFormat.bytesPerFrame()), bytes};
}

// A tmpfs of `kibibytes` mounted for the object's lifetime; needs the right
// to mount (root on the test machine).
class SmallFilesystem {
 public:
  SmallFilesystem(std::filesystem::path where, int kibibytes) : where_(std::move(where)) {
    std::filesystem::create_directory(where_);
    const std::string options = "size=" + std::to_string(kibibytes) + "k";
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

// Lowers this process's file size limit for the object's lifetime, with
// SIGXFSZ ignored so a write past it fails instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : previousHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int);
};

// The sizes in the RIFF header, read without libsndfile, against the file.
struct OnDisk {
  std::uintmax_t fileSize = 0;
  std::uint32_t riffSize = 0;
  std::uint32_t dataSize = 0;
  // Everything after the data chunk's header.
  std::vector<std::byte> tail;
};

OnDisk onDisk(const std::filesystem::path& path) {
  const std::string bytes = fakes::readFile(path).value_or("");
  OnDisk result;
  result.fileSize = bytes.size();
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return result;
  std::memcpy(&result.riffSize, bytes.data() + 4, 4);
  const auto data = bytes.find("data");
  if (data == std::string::npos) return result;
  std::memcpy(&result.dataSize, bytes.data() + data + 4, 4);
  const auto* begin = reinterpret_cast<const std::byte*>(bytes.data());
  result.tail.assign(begin + data + 8, begin + bytes.size());
  return result;
}

// The header claims exactly the samples on disk; a finished chunk of odd
// length is followed by one pad byte, as RIFF wants.
void expectHeaderMatchesData(const OnDisk& disk, bool finished) {
  const std::size_t pad = finished ? disk.dataSize % 2 : 0;
  EXPECT_EQ(disk.dataSize + pad, disk.tail.size()) << "the header claims exactly the samples on disk";
  EXPECT_EQ(disk.riffSize, disk.fileSize - 8);
  EXPECT_EQ(disk.dataSize % kFormat.bytesPerFrame(), 0u) << "no part of a frame is counted";
}

struct NoRoomCase {
  const char* name;
  const char* reason;
  // Leaves no room past a few pieces while the returned object lives, or
  // returns null when this machine cannot make it.
  std::function<std::shared_ptr<void>(const std::filesystem::path& directory)> limit;
  // The folder of the file, inside the test's directory.
  const char* folder;
};

class SndfileWithoutRoom : public ::testing::TestWithParam<NoRoomCase> {
 protected:
  fakes::TemporaryDirectory directory;
};

TEST_P(SndfileWithoutRoom, AFailedWriteNamesTheReasonAndLeavesWholeFramesUnderAMatchingHeader) {
  const auto& param = GetParam();
  const auto folder = directory / param.folder;
  std::filesystem::create_directories(folder);
  const auto limit = param.limit(folder);
  if (!limit) GTEST_SKIP() << "cannot mount a small filesystem here";
  const auto path = folder / "meeting-mic.wav";

  std::vector<std::byte> accepted;
  std::string failure;
  {
    linuxbackend::wav::SndfileAudioFile file(path.string(), kFormat);
    for (std::size_t i = 0; i < 40 && failure.empty(); ++i) {
      const auto bytes = piece(i);
      try {
        file.write(bufferOf(bytes));
        accepted.insert(accepted.end(), bytes.begin(), bytes.end());
      } catch (const platform::PlatformError& error) {
        failure = error.what();
      }
    }
    EXPECT_NO_THROW(file.finish()) << "the header fits where it always was";
  }

  EXPECT_EQ(failure, "Cannot write to the audio file " + path.string() + ": " + param.reason);
  const auto disk = onDisk(path);
  expectHeaderMatchesData(disk, true);
  ASSERT_GE(disk.dataSize, accepted.size()) << "every accepted piece is kept";
  EXPECT_TRUE(std::equal(accepted.begin(), accepted.end(), disk.tail.begin()));
  const auto failed = piece(accepted.size() / (kFramesAPiece * kFormat.bytesPerFrame()));
  EXPECT_TRUE(std::equal(disk.tail.begin() + static_cast<std::ptrdiff_t>(accepted.size()),
                         disk.tail.begin() + disk.dataSize, failed.begin()))
      << "what follows is the whole frames of the piece that did not fit";
  SF_INFO info{};
  SNDFILE* reader = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(reader, nullptr) << sf_strerror(nullptr);
  sf_close(reader);
  EXPECT_EQ(static_cast<std::size_t>(info.frames), disk.dataSize / kFormat.bytesPerFrame());
}

INSTANTIATE_TEST_SUITE_P(
    FullDiskAndSizeLimit, SndfileWithoutRoom,
    ::testing::Values(
        NoRoomCase{"fullDisk", "No space left on device",
                   [](const std::filesystem::path& folder) -> std::shared_ptr<void> {
                     auto filesystem = std::make_shared<SmallFilesystem>(folder, 64);
                     return filesystem->mounted() ? filesystem : nullptr;
                   },
                   "tmpfs"},
        NoRoomCase{"fileSizeLimit", "File too large",
                   [](const std::filesystem::path&) -> std::shared_ptr<void> {
                     return std::make_shared<FileSizeLimit>(100000);
                   },
                   "plain"}),
    [](const auto& test) { return std::string(test.param.name); });

// After a failure the file goes on where it stopped once there is room again:
// nothing is left between the two runs of samples.
TEST(SndfileAfterAFullDisk, WritesGoOnOnceThereIsRoomAgain) {
  fakes::TemporaryDirectory directory;
  const auto folder = directory / "tmpfs";
  SmallFilesystem filesystem(folder, 128);
  if (!filesystem.mounted()) GTEST_SKIP() << "cannot mount a small filesystem here";
  const auto filler = folder / "filler";
  std::ofstream(filler, std::ios::binary) << std::string(60000, 'x');
  const auto path = folder / "meeting-mic.wav";

  linuxbackend::wav::SndfileAudioFile file(path.string(), kFormat);
  EXPECT_NO_THROW(file.write(bufferOf(piece(0))));
  EXPECT_THROW(file.write(bufferOf(piece(1))), platform::PlatformError);
  const auto afterFailure = onDisk(path);
  expectHeaderMatchesData(afterFailure, false);
  std::filesystem::remove(filler);
  ASSERT_NO_THROW(file.write(bufferOf(piece(2))));
  file.finish();

  const auto disk = onDisk(path);
  expectHeaderMatchesData(disk, true);
  ASSERT_EQ(disk.dataSize, afterFailure.dataSize + piece(2).size());
  const auto last = piece(2);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), disk.tail.begin() + afterFailure.dataSize));
}

}  // namespace
}  // namespace tolvar::testing
