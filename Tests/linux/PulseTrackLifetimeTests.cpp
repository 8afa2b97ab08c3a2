// What a track leaves behind when it is let go at a bad moment: a stream
// still connecting, a processing thread that is held up, a tap that throws.
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "CollectedAudio.h"
#include "PulseServerProcess.h"
#include "SoundServerConnection.h"
#include "platform/MicrophoneEngine.h"
#include "platform/linux/BackendExecutors.h"
#include "platform/linux/soundserver/PulseRecordStream.h"
#include "platform/linux/tracks/PulseAudioEngine.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using linuxbackend::soundserver::PieceRing;
using linuxbackend::soundserver::PulseRecordStream;

const platform::AudioFormat kMono{48000, 1, platform::SampleFormat::float32};

class Reports : public platform::AudioEngineDelegate {
 public:
  void engineDidReportNotice(const std::string& notice) override { add(notices_, notice); }
  void engineDidStopWithError(const platform::PlatformError& error) override { add(errors_, error.what()); }
  std::vector<std::string> notices() const { return copy(notices_); }
  std::vector<std::string> errors() const { return copy(errors_); }

 private:
  void add(std::vector<std::string>& to, const std::string& text) {
    std::lock_guard lock(mutex_);
    to.push_back(text);
  }
  std::vector<std::string> copy(const std::vector<std::string>& from) const {
    std::lock_guard lock(mutex_);
    return from;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
  std::vector<std::string> errors_;
};

class Ignoring : public PulseRecordStream::Receiver {
  void recordStreamIsReady() override {}
  void recordStreamDidRead(std::size_t, Clock::time_point, Clock::time_point) override {}
  void recordStreamDidOverflow() override {}
  void recordStreamDidPause(Clock::duration) override {}
  void recordStreamDidEnd(bool, const platform::PlatformError&) override {}
};

// Ours, by the client's name: the harness records with streams of its own.
std::size_t ourSourceOutputs(const PulseServerProcess& server) {
  std::istringstream lines(server.pactl({"list", "source-outputs"}));
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line.find("\"Let go\"") != std::string::npos;
  return count;
}

bool eventually(const std::function<bool()>& condition, Clock::duration patience = 5s) {
  const auto deadline = Clock::now() + patience;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class PulseTrackLifetime : public ::testing::Test {
 protected:
  PulseServerProcess server_{"normal"};
};

// Made and let go with the loop lock held, so the server cannot have answered.
TEST_F(PulseTrackLifetime, ARecordStreamLetGoWhileStillConnectingLeavesNoStreamOnTheServer) {
  auto connection = soundServerConnection();
  connection->connect();
  Ignoring receiver;
  PieceRing ring(1 << 16);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
  for (int i = 0; i < 3; ++i) {
    auto lock = connection->lock();
    PulseRecordStream stream(*connection, receiver, ring, "Cannot record", "Let go", spec, nullptr, "", false);
  }
  EXPECT_TRUE(eventually([&] { return ourSourceOutputs(server_) == 0; }))
      << ourSourceOutputs(server_) << " streams stayed on the server";
}

// The processing thread is held past the drain's patience: the stop still
// ends, cancels what is queued, says so, and nothing reaches the tap after it
// (under the sanitizers, nothing touches freed state either).
TEST_F(PulseTrackLifetime, AStopWhoseProcessingIsHeldUpEndsAndNothingReachesTheTapAfterIt) {
  auto reports = std::make_shared<Reports>();
  std::promise<void> release;
  {
    linuxbackend::BackendExecutors executors;
    CollectedAudio audio(kMono);
    {
      linuxbackend::tracks::PulseAudioEngine engine(soundServerConnection(), executors.processing());
      engine.setDelegate(reports);
      engine.inputNode().installTap(0, 1024, kMono, audio.tap());
      engine.start();
      ASSERT_TRUE(eventually([&] { return audio.frames() > 0; }));
      asio::post(executors.processing(), [held = release.get_future().share()] { held.wait(); });
      std::this_thread::sleep_for(600ms);

      const auto stopping = Clock::now();
      engine.stop();
      EXPECT_LT(Clock::now() - stopping, 5s) << "the stop waited for the held processing";
    }
    const auto callsAtStop = audio.calls();
    release.set_value();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(audio.calls(), callsAtStop);
  }
  ASSERT_EQ(reports->notices().size(), 1U);
  EXPECT_EQ(reports->notices()[0],
            "Microphone: the last audio before the stop could not be processed in time and is left out");
}

// A tap (or the resampler before it) that throws ends the track with its
// reason, as a failed device does; the process goes on.
TEST_F(PulseTrackLifetime, WorkThatThrowsOnTheProcessingThreadEndsTheTrackWithItsReason) {
  auto reports = std::make_shared<Reports>();
  linuxbackend::BackendExecutors executors;
  linuxbackend::tracks::PulseAudioEngine engine(soundServerConnection(), executors.processing());
  engine.setDelegate(reports);
  auto calls = std::make_shared<std::atomic<int>>(0);
  engine.inputNode().installTap(0, 1024, kMono, [calls](const platform::AudioPCMBuffer&) {
    ++*calls;
    throw std::runtime_error("the disk caught fire");
  });
  engine.start();
  ASSERT_TRUE(eventually([&] { return !reports->errors().empty(); }));
  std::this_thread::sleep_for(500ms);
  engine.stop();

  EXPECT_EQ(reports->errors(), std::vector<std::string>{"Cannot process the audio: the disk caught fire"});
  EXPECT_EQ(calls->load(), 1) << "nothing reaches the tap after it threw";
}

}  // namespace
}  // namespace tolvar::testing
