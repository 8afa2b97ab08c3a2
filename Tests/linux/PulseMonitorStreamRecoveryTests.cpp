// The system-audio stream when the sound server restarts, and when it never
// answers: the recording goes on with silence for the gap, and a stop ends a
// start that waits.
#include <gtest/gtest.h>

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "CollectingStreamOutput.h"
#include "PulseServerProcess.h"
#include "SoundServerConnection.h"
#include "platform/linux/BackendExecutors.h"
#include "platform/linux/tracks/PulseScreenCapture.h"

namespace tolvar::linuxbackend::tracks {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CollectingStreamOutput;
using testing::PulseServerProcess;

constexpr double kSpeakers = 440;
constexpr double kHeard = 0.2;
// How far behind the clock a test server's output may deliver (a null sink
// renders ahead in blocks; the first block after a connect arrives late).
constexpr double kDeliveryDelay = 1.0;
// How far before its arrival the first piece may be placed.
constexpr double kPlacementError = 0.1;
const platform::StreamConfiguration kSystemAudio{2, 2, {1, 1}, true, 44100, 1};

class PulseMonitorStreamRecovery : public ::testing::Test {
 protected:
  std::shared_ptr<platform::Stream> makeStream() {
    auto stream = PulseScreenCapture(testing::soundServerConnection(), executors_.blocking(), executors_.processing()).makeStream({}, kSystemAudio, output_);
    stream->addStreamOutput(output_, platform::StreamOutputType::audio, queue_);
    return stream;
  }
  // Starts the operation; the future holds its error once it completes.
  static std::future<std::exception_ptr> begin(const std::function<void(platform::Completion<>)>& operation) {
    auto done = std::make_shared<std::promise<std::exception_ptr>>();
    auto result = done->get_future();
    operation([done](std::exception_ptr error) { done->set_value(std::move(error)); });
    return result;
  }
  static double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }
  static void waitUntil(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + 30s;
    while (!condition()) {
      if (Clock::now() > deadline) throw std::runtime_error("condition not reached in time");
      std::this_thread::sleep_for(10ms);
    }
  }

  std::shared_ptr<CollectingStreamOutput> output_ = std::make_shared<CollectingStreamOutput>();
  asio::thread_pool pool_{1};
  platform::SerialQueue queue_ = asio::make_strand(pool_.get_executor());
  // Last, so it joins the streams' work while the outputs' queue still exists.
  linuxbackend::BackendExecutors executors_;
};

TEST_F(PulseMonitorStreamRecovery, GoesOnAfterARestartWithSilenceForTheGapAndANotice) {
  PulseServerProcess server("normal");
  const auto started = Clock::now();
  auto stream = makeStream();
  ASSERT_FALSE(begin([&](auto done) { stream->startCapture(done); }).get());
  const auto running = Clock::now();
  waitUntil([&] { return output_->coveredSeconds() >= 1.0; });

  server.restart();
  const double backAt = seconds(Clock::now() - started);
  waitUntil([&] { return !output_->notices().empty(); });
  // A test server's output delivers its first block late after a (re)start.
  waitUntil([&] {
    const auto audio = output_->timeline();
    return audio.seconds() > backAt + 1.0 && audio.level(kSpeakers, audio.seconds() - 0.3, audio.seconds()) > kHeard;
  });
  const auto stopping = Clock::now();
  ASSERT_FALSE(begin([&](auto done) { stream->stopCapture(done); }).get());
  const auto stopped = Clock::now();

  EXPECT_EQ(output_->notices(),
            std::vector<std::string>{"The sound server came back; recording system audio from \"Speakers\" again"});
  EXPECT_TRUE(output_->errors().empty());
  const auto audio = output_->timeline();
  // The timeline starts while the start runs and ends while the stop runs,
  // less what the output had not delivered yet: a slow start on a busy
  // machine shortens it, and nothing else may.
  EXPECT_LE(audio.seconds(), seconds(stopped - started) + kPlacementError);
  EXPECT_GE(audio.seconds(), seconds(stopping - running) - kDeliveryDelay)
      << "the timeline spans the recording, the gap included";
}

TEST_F(PulseMonitorStreamRecovery, AStopEndsAStartThatWaitsForAServerThatNeverAnswers) {
  PulseServerProcess server("silent");
  auto stream = makeStream();
  auto starting = begin([&](auto done) { stream->startCapture(done); });
  std::this_thread::sleep_for(300ms);
  const auto stopping = Clock::now();
  auto stopped = begin([&](auto done) { stream->stopCapture(done); });

  ASSERT_EQ(starting.wait_for(2s), std::future_status::ready) << "the start still waits";
  ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready) << "the stop still waits";
  EXPECT_LT(Clock::now() - stopping, 1s);
  EXPECT_TRUE(starting.get()) << "the abandoned start completes with an error";
  EXPECT_FALSE(stopped.get());
}

}  // namespace
}  // namespace tolvar::linuxbackend::tracks
