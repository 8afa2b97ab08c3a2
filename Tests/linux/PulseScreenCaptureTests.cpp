/*
 * Asks PulseScreenCapture for its shareable content against private test servers of several
 * shapes, and once against a socket path that does not exist. A helper turns the callback into a
 * blocking call that hands back error and content together. The environment has to be set up
 * before that call, because the sound server connection is obtained inside it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "PulseServerProcess.h"
#include "ScopedEnvironmentVariable.h"
#include "SoundServerConnection.h"
#include "platform/linux/BackendExecutors.h"
#include "platform/linux/tracks/PulseScreenCapture.h"

namespace tolvar::linuxbackend::tracks {
namespace {

struct Answer {
  std::exception_ptr error;
  platform::ShareableContent content;
};

Answer shareableContent() {
  linuxbackend::BackendExecutors executors_;
  // Shared with the callback, so a completion that comes after the timeout below still finds a
  // live promise.
  auto done = std::make_shared<std::promise<Answer>>();
  auto result = done->get_future();
  PulseScreenCapture(testing::soundServerConnection(), executors_.blocking(), executors_.processing()).getShareableContent([done](std::exception_ptr error, platform::ShareableContent content) {
    done->set_value(Answer{std::move(error), std::move(content)});
  });
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("no answer");
  return result.get();
}

std::vector<std::uint32_t> displayIDs(const platform::ShareableContent& content) {
  std::vector<std::uint32_t> ids;
  for (const auto& display : content.displays) ids.push_back(display.displayID);
  return ids;
}

TEST(PulseScreenCaptureTest, OneDisplayStandsForTheOutputWhileTheServerHasASink) {
  // Having no sink is not an error: the request succeeds with an empty display list.
  const struct {
    const char* shape;
    std::vector<std::uint32_t> displays;
  } cases[] = {
      {"normal", {1}},
      {"outputs-only", {1}},
      {"no-sink", {}},
      {"empty", {}},
  };
  for (const auto& [shape, displays] : cases) {
    // Stopped at the end of each pass, before the next shape's server starts.
    testing::PulseServerProcess server(shape);
    const auto answer = shareableContent();
    ASSERT_FALSE(answer.error) << shape;
    EXPECT_EQ(displayIDs(answer.content), displays) << shape;
  }
}

TEST(PulseScreenCaptureTest, AnUnreachableServerFailsWithTheConnectionError) {
  testing::ScopedEnvironmentVariable nowhere("PULSE_SERVER", "unix:/nonexistent/tolvar-no-server-here");
  const auto answer = shareableContent();
  ASSERT_TRUE(answer.error);
  try {
    std::rethrow_exception(answer.error);
  } catch (const platform::PlatformError& error) {
    EXPECT_EQ(error.localizedDescription(), "Cannot connect to the sound server: Connection refused");
  }
}

}  // namespace
}  // namespace tolvar::linuxbackend::tracks
