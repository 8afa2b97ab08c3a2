#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "EntryPoint/Session/ControlFile.h"
#include "fakes/TemporaryDirectory.h"

namespace tolvar {
namespace {

using sessiontests::ChildProcess;
using sessiontests::readFile;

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

}  // namespace
}  // namespace tolvar
