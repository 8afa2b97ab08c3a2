/*
 * Writes control files with `writeControlFile` into a fresh temporary directory and reads them
 * back, both as JSON and as raw lines. It fixes which members appear, how they are laid out, and
 * that old content is fully replaced. The later tests put something unusual at the path, such as
 * nothing, a FIFO, a directory or an oversized file, and check that `controlFileRequestsStop`
 * answers false and that writing leaves a FIFO or directory in place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "ChildProcess.h"
#include "EntryPoint/Session/ControlFile.h"
#include "fakes/TemporaryDirectory.h"

namespace tolvar {
namespace {

using sessiontests::readFile;
using fakes::TemporaryDirectory;
using nlohmann::json;

class ControlFileTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed before the next statement reads the
  // file.
  void writeText(const std::string& text) const { std::ofstream(controlPath, std::ios::binary) << text; }
  // Parsing throws on an empty or cut document, so a test that calls this also requires the file
  // to be complete JSON.
  json document() const { return json::parse(readFile(controlPath)); }

  TemporaryDirectory dir;
  // Depends on `dir`, which has to be declared first so that the directory exists when the path is
  // built.
  const std::string controlPath = (dir / "control.json").string();
};

struct MembersCase {
  const char* name;
  std::optional<std::string> systemPath;
  std::optional<std::string> micPath;
  // Listed in alphabetical order, because the test compares them with the parsed object as a
  // sequence.
  std::vector<std::string> keys;
};

class ControlFileMembersTest : public ControlFileTest, public ::testing::WithParamInterface<MembersCase> {};

TEST_P(ControlFileMembersTest, HoldsTheStateAndOnlyThePathsGiven) {
  writeControlFile(controlPath, "recording", 35, GetParam().systemPath, GetParam().micPath);

  const json written = document();
  std::vector<std::string> keys;
  // `nlohmann::json` keeps object members sorted by key, so this loop says nothing about their
  // order in the file. The test on pretty printing checks that on the text.
  for (const auto& member : written.items()) keys.push_back(member.key());
  EXPECT_EQ(keys, GetParam().keys);
  EXPECT_EQ(written["pid"], ::getpid());
  EXPECT_EQ(written["durationSec"], 35);
  EXPECT_EQ(written["status"], "recording");
  if (GetParam().systemPath) {
    EXPECT_EQ(written["systemAudioPath"], *GetParam().systemPath);
  }
  if (GetParam().micPath) {
    EXPECT_EQ(written["micPath"], *GetParam().micPath);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CaptureChoices, ControlFileMembersTest,
    ::testing::Values(
        MembersCase{"SystemAudioOnly", "/tmp/rec/call-system.m4a", std::nullopt,
                    {"durationSec", "pid", "startedAt", "status", "systemAudioPath"}},
        MembersCase{"MicrophoneOnly", std::nullopt, "/tmp/rec/call-mic.wav",
                    {"durationSec", "micPath", "pid", "startedAt", "status"}},
        MembersCase{"Both", "/tmp/a b/x-system.m4a", "/tmp/a b/x-mic.wav",
                    {"durationSec", "micPath", "pid", "startedAt", "status", "systemAudioPath"}}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(ControlFileTest, IsPrettyPrintedOneMemberALineWithSortedKeys) {
  writeControlFile(controlPath, "stopped", 12, "/r/s.m4a", "/r/m.wav");

  const auto lines = sessiontests::splitLines(readFile(controlPath));
  // Six members on a line each, plus the opening and the closing brace.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines.front(), "{");
  EXPECT_EQ(lines.back(), "}");
  const std::vector<std::string> order = {"durationSec", "micPath", "pid", "startedAt", "status", "systemAudioPath"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    // A result of 0 means the line begins with this text, which fixes the indent of two spaces as
    // well as the key.
    EXPECT_EQ(lines[i + 1].find("  \"" + order[i] + "\": "), 0u) << lines[i + 1];
  }
}

TEST_F(ControlFileTest, StartedAtIsTheMomentOfTheWriteInUtcWholeSeconds) {
  // The written time has whole seconds only, so it is bounded by two readings of the same
  // resolution. A finer clock could put `before` after the truncated value.
  const std::time_t before = std::time(nullptr);
  writeControlFile(controlPath, "recording", 0, "/r/s.m4a", std::nullopt);
  const std::time_t after = std::time(nullptr);

  const std::string startedAt = document()["startedAt"];
  ASSERT_TRUE(std::regex_match(startedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << startedAt;
  std::tm utc{};
  ::strptime(startedAt.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  // `timegm` takes the fields as UTC. `mktime` would apply the local time zone and shift the
  // result on most machines.
  const std::time_t written = ::timegm(&utc);
  EXPECT_GE(written, before);
  EXPECT_LE(written, after);
}

TEST_F(ControlFileTest, ReplacesLongerContentCompletely) {
  // Far longer than the new document, so leftovers after its end would make the parse below fail.
  writeText(R"({"status":"stop","note":")" + std::string(10000, 'x') + "\"}");

  writeControlFile(controlPath, "recording", 5, std::nullopt, "/r/m.wav");

  const json written = document();
  EXPECT_EQ(written["status"], "recording");
  EXPECT_FALSE(written.contains("note"));
}

TEST_F(ControlFileTest, WithoutAPathNothingIsWritten) {
  writeControlFile(std::nullopt, "recording", 0, "/r/s.m4a", std::nullopt);

  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(ControlFileTest, APathInAMissingDirectoryIsSkippedSilently) {
  const std::string missing = (dir / "missing" / "control.json").string();

  // The missing parent directory is neither reported nor created, and the read that follows treats
  // the path like an absent file.
  EXPECT_NO_THROW(writeControlFile(missing, "recording", 0, "/r/s.m4a", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  EXPECT_FALSE(controlFileRequestsStop(missing));
}

TEST_F(ControlFileTest, APathThatIsNotValidUtf8StillGivesAReadableStatus) {
  writeControlFile(controlPath, "recording", 10, "/r/caf\xE9-system.m4a", std::nullopt);

  const json written = document();
  EXPECT_EQ(written["status"], "recording");
  // The byte 0xE9 would need continuation bytes in UTF-8 but is followed by "-", so it alone
  // becomes U+FFFD and the rest of the path survives.
  EXPECT_EQ(written["systemAudioPath"], "/r/caf\uFFFD-system.m4a");
}

TEST_F(ControlFileTest, AFifoIsNeitherWaitedOnNorWritten) {
  ASSERT_EQ(::mkfifo(controlPath.c_str(), 0644), 0);
  // Without a reader or writer, a blocking open would never return.
  EXPECT_FALSE(controlFileRequestsStop(controlPath));
  writeControlFile(controlPath, "recording", 0, "/r/s.m4a", std::nullopt);

  // With a writer that has put a stop request into it, the pipe is still no control file.
  const int pipe = ::open(controlPath.c_str(), O_RDWR | O_NONBLOCK);
  // Opening a FIFO for both reading and writing succeeds on Linux without a partner. The
  // descriptor stays open during the checks, so the bytes put in remain in the pipe.
  ASSERT_GE(pipe, 0);
  const std::string request = R"({"status":"stop"})";
  ASSERT_EQ(::write(pipe, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_FALSE(controlFileRequestsStop(controlPath));
  writeControlFile(controlPath, "recording", 0, "/r/s.m4a", std::nullopt);
  char buffer[64];
  // The request is 17 bytes long and the buffer holds 64. Reading exactly 17 shows that the check
  // for a stop request took nothing out and that the write added nothing.
  EXPECT_EQ(::read(pipe, buffer, sizeof buffer), static_cast<ssize_t>(request.size()));
  ::close(pipe);
  EXPECT_TRUE(std::filesystem::is_fifo(controlPath));
}

TEST_F(ControlFileTest, ADirectoryIsNeitherReadNorReplaced) {
  std::filesystem::create_directory(controlPath);

  EXPECT_FALSE(controlFileRequestsStop(controlPath));
  writeControlFile(controlPath, "recording", 0, "/r/s.m4a", std::nullopt);
  // `writeControlFile` returned without an exception, and the directory was not swapped for a
  // file.
  EXPECT_TRUE(std::filesystem::is_directory(controlPath));
}

TEST_F(ControlFileTest, AStopRequestIsReadFromAFileOfUpToOneMebibyte) {
  const std::string request = R"({"status":"stop"})";
  const std::size_t mebibyte = 1 << 20;

  // Spaces after the object are valid JSON, so only the size differs between the two halves of the
  // test. Here 17 bytes of request and 1048559 spaces make exactly 1048576 bytes, which is still
  // read. One more space takes the file over the limit, and the same request no longer counts.
  writeText(request + std::string(mebibyte - request.size(), ' '));
  EXPECT_TRUE(controlFileRequestsStop(controlPath));

  writeText(request + std::string(mebibyte - request.size() + 1, ' '));
  EXPECT_FALSE(controlFileRequestsStop(controlPath));
}

TEST_F(ControlFileTest, AMissingFileIsNoStopRequest) {
  EXPECT_FALSE(controlFileRequestsStop(controlPath));
  // Having no control path at all gives the same answer as a path where no file exists.
  EXPECT_FALSE(controlFileRequestsStop(std::nullopt));
}

}  // namespace
}  // namespace tolvar
