#include <gtest/gtest.h>

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "CollectedAudio.h"
#include "CollectingStreamOutput.h"
#include "PulseServerProcess.h"
#include "ScopedEnvironmentVariable.h"
#include "SoundServerConnection.h"
#include "platform/linux/BackendExecutors.h"
#include "platform/linux/tracks/PulseAudioEngine.h"
#include "platform/linux/tracks/PulseScreenCapture.h"

namespace tolvar::linuxbackend::tracks {
namespace {

using namespace std::chrono_literals;
using testing::CollectingStreamOutput;
using testing::PulseServerProcess;

// The harness's tones.
constexpr double kSpeakers = 440;
constexpr double kHeadphones = 660;
constexpr double kDeskMic = 880;

// How far behind the clock a test server's monitor may deliver: a null sink
// renders ahead in blocks, and the first block after a connect arrives late.
constexpr double kDeliveryDelay = 1.0;

// The harness's tones have an amplitude of about 0.5.
constexpr double kHeard = 0.2;
constexpr double kUnheard = 0.02;

// Audio that arrives after the silence which stood in for it is placed after
// that silence, never over it: a first burst of a few fragments may run ahead.
constexpr double kSilenceOverlap = 0.2;

// Only a hung test waits this long.
constexpr auto kPatience = 30s;

const platform::StreamConfiguration kSystemAudio{2, 2, {1, 1}, true, 44100, 1};

void waitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("condition not reached in time");
    std::this_thread::sleep_for(10ms);
  }
}

// Runs one completion-style operation and waits for its one completion.
std::exception_ptr complete(const std::function<void(platform::Completion<>)>& operation) {
  auto done = std::make_shared<std::promise<std::exception_ptr>>();
  auto result = done->get_future();
  operation([done](std::exception_ptr error) { done->set_value(std::move(error)); });
  if (result.wait_for(kPatience) != std::future_status::ready) throw std::runtime_error("no completion");
  return result.get();
}

std::string message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  }
}

class PulseMonitorStreamTest : public ::testing::Test {
 protected:
  void serve(const std::string& shape) { server_ = std::make_unique<PulseServerProcess>(shape); }

  std::shared_ptr<platform::Stream> makeStream(
      std::shared_ptr<soundserver::PulseConnection> connection = testing::soundServerConnection()) {
    auto stream = PulseScreenCapture(std::move(connection), executors_.blocking(), executors_.processing()).makeStream({}, kSystemAudio, output_);
    stream->addStreamOutput(output_, platform::StreamOutputType::audio, queue_);
    return stream;
  }
  std::shared_ptr<platform::Stream> startedStream(
      std::shared_ptr<soundserver::PulseConnection> connection = testing::soundServerConnection()) {
    auto stream = makeStream(std::move(connection));
    const auto error = complete([&](auto done) { stream->startCapture(done); });
    if (error) std::rethrow_exception(error);
    return stream;
  }
  void stop(platform::Stream& stream) { EXPECT_FALSE(complete([&](auto done) { stream.stopCapture(done); })); }

  // Waits until the buffers cover `seconds` more of the timeline than now.
  double recordFor(double seconds) {
    const double from = output_->coveredSeconds();
    recordUntil(from + seconds);
    return from;
  }
  // Waits until the buffers cover the timeline up to `seconds`.
  void recordUntil(double seconds) {
    waitUntil([&] { return output_->coveredSeconds() >= seconds; });
  }

  void unloadModuleWith(const std::string& argument) {
    std::istringstream modules(server_->pactl({"list", "short", "modules"}));
    for (std::string line; std::getline(modules, line);) {
      if (line.find(argument) != std::string::npos) {
        server_->pactl({"unload-module", line.substr(0, line.find('\t'))});
        return;
      }
    }
    throw std::runtime_error("no module with " + argument);
  }

  // Waits until every tenth of a second of the last `seconds` of the
  // timeline carries `tone`, alone or with others.
  void waitForTone(double tone, double seconds) {
    waitUntil([&] {
      const auto audio = output_->timeline();
      if (audio.seconds() < seconds) return false;
      for (double at = audio.seconds() - seconds; at < audio.seconds() - 0.05; at += 0.1) {
        if (audio.level(tone, at, at + 0.1) < kHeard) return false;
      }
      return true;
    });
  }

  // No tenth of a second of the timeline carries `tone`.
  void expectNoTone(double tone) {
    const auto audio = output_->timeline();
    for (double at = 0; at + 0.1 <= audio.seconds(); at += 0.05) {
      EXPECT_LT(audio.level(tone, at, at + 0.1), kUnheard) << "at " << at;
    }
  }

  std::unique_ptr<PulseServerProcess> server_;
  std::shared_ptr<CollectingStreamOutput> output_ = std::make_shared<CollectingStreamOutput>();
  asio::thread_pool pool_{1};
  platform::SerialQueue queue_ = asio::make_strand(pool_.get_executor());
  // Last, so it joins the streams' work while the outputs' queue still exists.
  linuxbackend::BackendExecutors executors_;
};

TEST_F(PulseMonitorStreamTest, RecordsTheDefaultOutputAsContiguousTimedBuffersUntilStopped) {
  serve("normal");
  auto stream = startedStream();
  waitForTone(kSpeakers, 1.0);
  stop(*stream);
  const auto buffers = output_->buffers();
  ASSERT_FALSE(buffers.empty());
  std::int64_t end = buffers.front()->presentationTime.value;
  for (const auto& buffer : buffers) {
    EXPECT_TRUE(buffer->dataReady);
    EXPECT_EQ(buffer->sampleRate, 44100u);
    EXPECT_EQ(buffer->channelCount, 1u);
    EXPECT_EQ(buffer->presentationTime.timescale, 44100);
    EXPECT_GE(buffer->presentationTime.value, end) << "buffers overlap";
    end = buffer->presentationTime.value + buffer->frameCount();
  }
  EXPECT_TRUE(output_->errors().empty());
  std::this_thread::sleep_for(300ms);  // nothing may arrive after the stop completed
  EXPECT_EQ(output_->buffers().size(), buffers.size());
}

// The service stops the two tracks together, but their threads may come to
// it a piece or more apart on a busy machine: the microphone, still
// capturing after the output stopped, ends at the same moment.
TEST_F(PulseMonitorStreamTest, AMicrophoneStoppedLaterOnTheSameConnectionEndsWhereTheOutputEnded) {
  serve("normal");
  auto connection = testing::soundServerConnection();
  auto stream = startedStream(connection);
  PulseAudioEngine engine(connection, executors_.processing());
  const auto format = engine.inputNode().outputFormat(0);
  testing::CollectedAudio microphone(format);
  engine.inputNode().installTap(0, 1024, format, microphone.tap());
  engine.start();
  recordFor(1.0);

  stop(*stream);
  std::this_thread::sleep_for(600ms);
  engine.stop();
  engine.inputNode().removeTap(0);

  EXPECT_NEAR(static_cast<double>(microphone.frames()) / format.sampleRate, output_->coveredSeconds(), 0.005);
}

TEST_F(PulseMonitorStreamTest, FollowsTheDefaultOutputWhenTheUserSwitchesItAndKeepsTime) {
  serve("normal");
  const auto started = std::chrono::steady_clock::now();
  auto stream = startedStream();
  waitForTone(kSpeakers, 0.5);
  const double switchedAt = output_->coveredSeconds();
  server_->pactl({"set-default-sink", "headphones"});
  waitForTone(kHeadphones, 1.0);
  stop(*stream);
  const std::chrono::duration<double> wallTime = std::chrono::steady_clock::now() - started;

  const auto audio = output_->timeline();
  EXPECT_GT(audio.level(kSpeakers, switchedAt - 0.5, switchedAt), kHeard);
  EXPECT_LT(audio.level(kHeadphones, switchedAt - 0.5, switchedAt), kUnheard);
  EXPECT_TRUE(output_->errors().empty());
  // The timeline runs from the start of capture with the clock: the move
  // neither loses time nor adds any.
  EXPECT_LE(audio.seconds(), wallTime.count() + kSilenceOverlap);
  EXPECT_GE(audio.seconds(), wallTime.count() - kDeliveryDelay);
}

TEST_F(PulseMonitorStreamTest, FollowsTheNewDefaultAndNeverAMicrophoneWhenTheRecordedOutputGoesAway) {
  serve("normal");
  auto stream = startedStream();
  waitForTone(kSpeakers, 0.5);
  unloadModuleWith("sink_name=speakers");
  waitForTone(kHeadphones, 1.0);
  stop(*stream);

  expectNoTone(kDeskMic);
  EXPECT_TRUE(output_->errors().empty());
}

TEST_F(PulseMonitorStreamTest, DeliversSilenceOnTheClockWhileNoOutputIsLeft) {
  serve("outputs-only");
  const auto started = std::chrono::steady_clock::now();
  auto stream = startedStream();
  waitForTone(kSpeakers, 0.3);
  unloadModuleWith("sink_name=speakers");
  unloadModuleWith("sink_name=headphones");
  // Counted on the clock from the unload, not from what the timeline covered
  // then: on a busy machine the tone still on its way makes up some of it.
  const std::chrono::duration<double> unloaded = std::chrono::steady_clock::now() - started;
  recordUntil(unloaded.count() + 1.5);
  stop(*stream);
  const std::chrono::duration<double> wallTime = std::chrono::steady_clock::now() - started;

  const auto audio = output_->timeline();
  EXPECT_EQ(audio.rms(audio.seconds() - 1.0, audio.seconds()), 0.0) << "no output left, yet not silent";
  EXPECT_LE(audio.seconds(), wallTime.count() + kSilenceOverlap);
  EXPECT_GE(audio.seconds(), wallTime.count() - kDeliveryDelay);
  EXPECT_TRUE(output_->errors().empty());
}

TEST_F(PulseMonitorStreamTest, TellsTheDelegateOnceWhenTheServerGoesAwayAndDoesNotComeBack) {
  serve("normal");
  auto stream = startedStream(testing::soundServerConnection(2s));
  recordFor(0.3);
  server_.reset();
  waitUntil([&] { return !output_->errors().empty(); });
  stop(*stream);
  EXPECT_EQ(output_->errors(), std::vector<std::string>{"Lost the connection to the sound server: Connection terminated; "
                                                        "it did not come back within 2 seconds"});
}

TEST_F(PulseMonitorStreamTest, StartingFailsWithAReadableErrorWhenThereIsNothingToRecord) {
  serve("no-sink");
  auto stream = makeStream();
  EXPECT_EQ(message(complete([&](auto done) { stream->startCapture(done); })),
            "The sound server has no output to record");
  stop(*stream);
}

TEST_F(PulseMonitorStreamTest, StartingFailsWithTheConnectionErrorWhenNoServerIsReachable) {
  testing::ScopedEnvironmentVariable nowhere("PULSE_SERVER", "unix:/nonexistent/tolvar-no-server-here");
  auto stream = makeStream();
  EXPECT_EQ(message(complete([&](auto done) { stream->startCapture(done); })),
            "Cannot connect to the sound server: Connection refused");
  stop(*stream);
}

}  // namespace
}  // namespace tolvar::linuxbackend::tracks
