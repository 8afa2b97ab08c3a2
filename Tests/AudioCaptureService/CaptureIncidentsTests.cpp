#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>

#include "AudioCaptureService/CaptureIncidents.h"
#include "fakes/CallLog.h"
#include "fakes/RecordingLogSink.h"

namespace tolvar {
namespace {

// The driver sleeps until a lost capture wakes it: the wake must come once
// the session must end, whether the driver asked before the loss or after
// it, and from the thread that lost the capture.
class CaptureIncidentsWakeTest : public testing::Test {
 protected:
  fakes::CallLog log;
  asio::io_context lines;
  std::shared_ptr<CaptureIncidents> incidents = std::make_shared<CaptureIncidents>(
      platform::Logger(std::make_shared<fakes::RecordingLogSink>(log), "test", "audioCapture"), nullptr,
      lines.get_executor());
  std::atomic<int> wokenBefore = 0;
  std::atomic<int> wokenAfter = 0;
};

TEST_F(CaptureIncidentsWakeTest, AWaiterIsWokenOnceByTheLossAndOneThatComesLaterAtOnce) {
  incidents->wakeWhenSessionMustEnd([this] { ++wokenBefore; });
  incidents->notice("The microphone went away; recording silence");
  incidents->fileFailed("Mic write error: No space left on device", "No space left on device");
  EXPECT_EQ(wokenBefore, 0) << "only a capture lost for good ends the session";

  std::thread([this] { incidents->captureLost("The sound server was lost and did not come back"); }).join();
  EXPECT_EQ(wokenBefore, 1);
  incidents->wakeWhenSessionMustEnd([this] { ++wokenAfter; });
  EXPECT_EQ(wokenAfter, 1);

  incidents->captureLost("A second loss");
  EXPECT_EQ(wokenBefore + wokenAfter, 2) << "the session ends once";
  EXPECT_EQ(incidents->firstFailure(), "No space left on device");
}

}  // namespace
}  // namespace tolvar
