#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "DecodedAudio.h"
#include "fakes/TemporaryDirectory.h"
#include "platform/linux/m4a/AacEncoder.h"
#include "platform/linux/m4a/M4aFile.h"

namespace tolvar::linuxbackend::m4a {
namespace {

const platform::AudioOutputSettings kAac{platform::kAudioFormatMPEG4AAC, 1, 44100, 128000};

// The top-level boxes' types, in file order.
std::vector<std::string> topLevelBoxes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> types;
  for (std::array<unsigned char, 8> header{}; in.read(reinterpret_cast<char*>(header.data()), 8);) {
    const std::uint64_t size = std::uint64_t{header[0]} << 24 | header[1] << 16 | header[2] << 8 | header[3];
    if (size < 8) throw std::runtime_error("not a plain box header in " + path.string());
    types.emplace_back(header.begin() + 4, header.end());
    in.seekg(static_cast<std::streamoff>(size - 8), std::ios::cur);
  }
  return types;
}

// Runs a command; its standard output and error, or an exception when it fails.
std::string run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string output;
  for (int c; pipe && (c = std::fgetc(pipe)) != EOF;) output += static_cast<char>(c);
  if (!pipe || ::pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + output);
  return output;
}

// An hour of a real encoder's packets in a file of its own, the index moved
// out of the packets' way time and again.
class M4aFileHourTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kPackets = 3600 * 44100 / 1024;
  static constexpr std::uint64_t kFrames = kPackets * 1024 - AacEncoder::kPrimingFrames;

  void SetUp() override {
    std::vector<std::vector<std::uint8_t>> second;
    AacEncoder encoder(kAac,
                       [&](std::span<const std::uint8_t> packet) { second.emplace_back(packet.begin(), packet.end()); });
    std::vector<float> noise(44100);
    for (std::size_t i = 0; i < noise.size(); ++i) {
      noise[i] = static_cast<float>(static_cast<double>(i * 7919 % 1000) / 1000.0 - 0.5);
    }
    encoder.write(noise.data(), static_cast<std::int64_t>(noise.size()), 0);
    ASSERT_FALSE(second.empty());
    file_.emplace(path_.string(), encoder.trackFormat(), finishComing_);
    for (std::uint64_t packet = 0; packet < kPackets; ++packet) {
      const auto& payload = second[packet % second.size()];
      file_->append(payload);
      bytes_ += payload.size();
    }
    file_->flush();
  }

  const fakes::TemporaryDirectory directory_;
  const std::filesystem::path path_ = directory_ / "hour-system.m4a";
  const std::atomic<bool> finishComing_{false};
  std::optional<M4aFile> file_;
  std::uint64_t bytes_ = 0;
};

// The finish writes only the index, in a fraction of a second, and leaves the
// packets in one media data box and nothing else of the recording's layout.
TEST_F(M4aFileHourTest, FinishesInWellUnderASecondIntoOneMediaDataBoxAndOneIndex) {
  // As while recording, where the system writes the audio out as it comes:
  // the finish is left with its own writes to sync.
  const int written = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::fsync(written), 0);
  ::close(written);
  const auto started = std::chrono::steady_clock::now();
  file_->finish(kFrames);
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(topLevelBoxes(path_), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  EXPECT_LT(std::filesystem::file_size(path_), bytes_ + 4 * kPackets + 64 * 1024) << "the packets, their index, little else";
  EXPECT_EQ(testing::probedEntries(path_, "stream=nb_frames"), "nb_frames=" + std::to_string(kPackets) + "\n");
  const auto duration = testing::probedEntries(path_, "format=duration");
  ASSERT_EQ(duration.rfind("duration=", 0), 0u) << duration;
  EXPECT_NEAR(std::stod(duration.substr(9)), static_cast<double>(kFrames) / 44100, 0.001);
}

// Killed before its finish: every packet is indexed, in few enough boxes for
// readers that count them.
TEST_F(M4aFileHourTest, KilledBeforeItsFinishIsReadInFullByReadersThatCountItsBoxes) {
  file_.reset();
  const auto tree = run("AtomicParsley '" + path_.string() + "' -T");
  std::size_t fragments = 0;
  for (auto at = tree.find("Atom moof"); at != std::string::npos; at = tree.find("Atom moof", at + 1)) ++fragments;
  EXPECT_GT(fragments, 0u);
  EXPECT_LE(fragments, 256u);
  EXPECT_EQ(run("ffprobe -v error -count_packets -of default=nw=1 -show_entries stream=nb_read_packets '" +
                path_.string() + "'"),
            "nb_read_packets=" + std::to_string(kPackets) + "\n");
}

}  // namespace
}  // namespace tolvar::linuxbackend::m4a
