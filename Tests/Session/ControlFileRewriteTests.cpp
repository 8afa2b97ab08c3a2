#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "ChildProcess.h"
#include "EntryPoint/Session/ControlFile.h"
#include "fakes/TemporaryDirectory.h"

namespace tolvar {
namespace {

using sessiontests::ChildProcess;
using sessiontests::readFile;
using Names = std::set<std::string>;

Names namesIn(const std::filesystem::path& directory) {
  Names names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What the control path holds before a rewrite.
struct Before {
  const char* name;
  std::function<void(const std::filesystem::path& path)> make;
  Names names;
};

class ControlFileRewriteOverTest : public ::testing::TestWithParam<Before> {};

// The rewrite pads a shorter document to the old length and appends white
// space before a longer one; none of that may stay, nor any file of its own
// beside the control file.
TEST_P(ControlFileRewriteOverTest, LeavesExactlyTheNewDocumentAndNothingBesideIt) {
  fakes::TemporaryDirectory dir;
  const auto path = dir / "control.json";
  GetParam().make(path);

  writeControlFile(path.string(), "recording", 1234567, "/r/s.m4a", "/r/m.wav");

  const std::string text = readFile(path);
  const auto document = nlohmann::json::parse(text);
  EXPECT_EQ(document["status"], "recording");
  EXPECT_EQ(document["durationSec"], 1234567);
  EXPECT_EQ(text, document.dump(2) + "\n");
  EXPECT_EQ(namesIn(dir.path()), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, ControlFileRewriteOverTest,
    ::testing::Values(
        Before{"Nothing", [](const auto&) {}, {"control.json"}},
        Before{"AnEmptyFile", [](const auto& path) { writeText(path, ""); }, {"control.json"}},
        Before{"AShorterDocument",
               [](const auto& path) { writeControlFile(path.string(), "stopped", 0, std::nullopt, std::nullopt); },
               {"control.json"}},
        Before{"ALongerStopRequest",
               [](const auto& path) { writeText(path, R"({"status":"stop","note":")" + std::string(3000, 'x') + "\"}"); },
               {"control.json"}},
        Before{"ContentLargerThanAnyDocument",
               [](const auto& path) { writeText(path, std::string(3 << 20, 'x')); }, {"control.json"}},
        Before{"ASymbolicLinkToAFileStillToBeMade",
               [](const auto& path) { std::filesystem::create_symlink("target.json", path); },
               {"control.json", "target.json"}}),
    [](const auto& testCase) { return testCase.param.name; });

// A rewrite that finds no room for the new document: the file may grow to
// no more than the old document's length, and the new one is longer (a
// longer duration and a second path). The supervisor must still read the
// last good document, never an empty or cut one.
TEST(ControlFileRewrite, ARewriteWithoutRoomLeavesTheLastDocumentWhole) {
  fakes::TemporaryDirectory dir;
  const std::string controlPath = (dir / "control.json").string();
  writeControlFile(controlPath, "recording", 5, "/r/s.m4a", std::nullopt);
  const std::string lastGood = readFile(controlPath);

  ChildProcess child(dir.path(), [&] {
    // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{lastGood.size(), lastGood.size()};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    writeControlFile(controlPath, "recording", 123456, "/r/s.m4a", "/r/m.wav");
    return 0;
  });

  ASSERT_EQ(child.waitForExit(), 0) << child.errors();
  EXPECT_EQ(readFile(controlPath), lastGood);
  EXPECT_EQ(nlohmann::json::parse(readFile(controlPath))["durationSec"], 5);
}

// A supervisor that finds the file reads a whole document: one whose first
// write finds no room is not made at all.
TEST(ControlFileRewrite, ANewFileWithoutRoomForItsDocumentIsNotMade) {
  fakes::TemporaryDirectory dir;
  const std::string controlPath = (dir / "control.json").string();

  ChildProcess child(dir.path(), [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    writeControlFile(controlPath, "recording", 0, "/r/s.m4a", std::nullopt);
    return 0;
  });

  ASSERT_EQ(child.waitForExit(), 0) << child.errors();
  EXPECT_EQ(namesIn(dir.path()), (Names{"stderr", "stdout"}));
}

}  // namespace
}  // namespace tolvar
