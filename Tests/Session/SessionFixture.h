#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "EntryPoint/Session/SessionPlatform.h"
#include "fakes/FakeCapturePlatform.h"
#include "fakes/TemporaryDirectory.h"
#include "platform/SystemAudioCapture.h"

namespace tolvar::sessiontests {

// How a session's fakes behave.
struct SessionScript {
  // Runs in the child before the session: adjusts the fakes, or the child.
  std::function<void(fakes::FakeCapturePlatform&)> fakes{};
  // Runs at every clock reading (see SteppingClock), on the main thread.
  std::function<void(std::int64_t second, fakes::FakeCapturePlatform&)> onReading{};
  // Stands in front of the fake screen capture when set.
  std::function<std::shared_ptr<platform::ScreenCapture>(std::shared_ptr<platform::ScreenCapture>)>
      wrapScreenCapture{};
  std::chrono::steady_clock::duration pollInterval = std::chrono::milliseconds(1);
  MicDevicesJsonPrinter printMicDevicesJson{};
};

// Whole sessions of runCommand on the platform fakes, each in a forked child
// so its signal handlers, standard streams and exit stay its own. The clock
// is a SteppingClock; the child's call log is saved when it ends.
class SessionFixture : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> startSession(const std::vector<std::string>& arguments, SessionScript script = {});

  // In the child: notes what the control file holds at clock reading `second`.
  void snapshotControlFile(std::int64_t second) const;
  // The notes, by reading; a control file that was not JSON shows as null.
  std::map<std::int64_t, nlohmann::json> controlSnapshots() const;
  // The control file now; null when it is missing or not JSON.
  nlohmann::json controlDocument() const;
  // The fakes' calls in the ended child.
  std::vector<std::string> calls() const;

  std::string path(const std::string& name) const { return (dir / name).string(); }
  // `arguments` with "{rec}", "{control}" and "{dir}" replaced by outputDir,
  // controlPath and the directory of the test.
  std::vector<std::string> expand(std::vector<std::string> arguments) const;
  std::string expandText(std::string text) const;

  fakes::TemporaryDirectory dir;
  const std::string controlPath = path("control.json");
  const std::string outputDir = path("rec");
};

}  // namespace tolvar::sessiontests
