// The microphone engine when its source or the sound server goes away, when
// the server never answers, and at the stop: every moment of the recording
// reaches the tap, as the bound source's audio, a stand-in's, or silence.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "AudioSamples.h"
#include "CollectedAudio.h"
#include "PulseServerProcess.h"
#include "SoundServerConnection.h"
#include "platform/MicrophoneEngine.h"
#include "platform/linux/BackendExecutors.h"
#include "platform/linux/tracks/PulseAudioEngine.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The harness's tones and headset module.
constexpr double kSpeakersTone = 440;
// Each source plays a tone of its own, so the frequency found in a stretch of the recording tells
// which source it came from.
constexpr double kDeskMicTone = 880;
constexpr double kHeadsetTone = 550;
// Shared by the reload in the lost-source test; the source must come back under the same name for
// the engine to recognise it as the bound one.
constexpr const char* kHeadsetSource =
    "source_name=headset_mic master=headsetbus.monitor rate=48000 channels=1 format=float32le";

// The harness's tones have an amplitude of about 0.5.
constexpr double kHeard = 0.2;
// A tenth of kHeard. A level between the two passes neither check, so a faint remainder of a tone
// is not taken for presence or for absence.
constexpr double kUnheard = 0.02;
// After the notice of a switch, the new source's first audio takes a round
// trip to the server and a piece to arrive.
constexpr double kFirstAudio = 0.5;
// How far the tap's length may stray from the wall clock.
constexpr double kLengthTolerance = 0.3;

// Collects what the engine reports. The lock lets the engine report from a thread of its own while
// the test polls, and the getters return copies so that nothing is read outside the lock.
class RecordingDelegate : public platform::AudioEngineDelegate {
 public:
  void engineDidReportNotice(const std::string& notice) override {
    std::lock_guard lock(mutex_);
    notices_.push_back(notice);
  }
  void engineDidStopWithError(const platform::PlatformError& error) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(error.what());
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
  std::vector<std::string> errors_;
};

// Looks up a source by its exact name in pactl's short listing, where the index comes first and
// the name second. A line starting "3 headset_mic" gives 3. A missing name throws, which ends the
// test instead of binding a wrong index.
platform::AudioObjectID sourceIndex(const PulseServerProcess& server, const std::string& name) {
  std::istringstream lines(server.pactl({"list", "short", "sources"}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, sourceName;
    fields >> index >> sourceName;
    if (sourceName == name) return static_cast<platform::AudioObjectID>(std::stoul(index));
  }
  throw std::runtime_error("no source " + name);
}

// Returns the index of the first module whose line contains the text anywhere, taken as the part
// before the first tab: "12" for a line that starts with 12 and lists source_name=headset_mic
// among its arguments.
std::string moduleWith(const PulseServerProcess& server, const std::string& argument) {
  std::istringstream modules(server.pactl({"list", "short", "modules"}));
  for (std::string line; std::getline(modules, line);) {
    if (line.find(argument) != std::string::npos) return line.substr(0, line.find('\t'));
  }
  throw std::runtime_error("no module with " + argument);
}

// Tests the condition first, so one that already holds costs no sleep. After 30 seconds it throws,
// which fails the test instead of letting it hang.
void waitUntil(const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + 30s;
  while (!condition()) {
    if (Clock::now() > deadline) throw std::runtime_error("condition not reached in time");
    std::this_thread::sleep_for(10ms);
  }
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// An engine on its own connection recording into `audio`, with `delegate`.
struct Recording {
  // The order of the steps matters: the source is bound before its format is read, and the
  // delegate and the tap are in place before the start, so no early notice or buffer is missed.
  Recording(std::shared_ptr<linuxbackend::soundserver::PulseConnection> connection, std::optional<std::string> source,
            const PulseServerProcess& server)
      : engine(std::move(connection), executors.processing()) {
    if (source) {
      // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return from the function and
      // cannot be used in a constructor.
      EXPECT_EQ(engine.inputNode().audioUnit()->setCurrentDevice(sourceIndex(server, *source)), platform::noErr);
    }
    format = engine.inputNode().outputFormat(0);
    audio = std::make_unique<CollectedAudio>(format);
    engine.setDelegate(delegate);
    engine.inputNode().installTap(0, 1024, format, audio->tap());
    started = Clock::now();
    engine.start();
    running = Clock::now();
  }
  // Seconds of audio the tap has received, silence included: 72000 frames at 48000 Hz are 1.5.
  // Compared with the wall clock, this shows up lost or surplus time.
  double recorded() const { return static_cast<double>(audio->frames()) / format.sampleRate; }
  AudioSamples samples() const {
    const auto channel = audio->channel(0);
    return AudioSamples(static_cast<std::uint32_t>(format.sampleRate), std::vector<float>(channel.begin(), channel.end()));
  }

  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  // Must stay above the engine: members are initialised in the order of declaration, and the
  // engine's initialiser uses the executors. They are also destroyed after it.
  linuxbackend::BackendExecutors executors;
  linuxbackend::tracks::PulseAudioEngine engine;
  platform::AudioFormat format;
  std::unique_ptr<CollectedAudio> audio;
  // Before the start was asked for, and once it had returned: the audio
  // begins between the two.
  Clock::time_point started;
  Clock::time_point running;
};

struct LostSourceCase {
  const char* name;
  // The server setup, which also decides what the default input is once the headset has gone.
  const char* shape;
  // The stand-in's tone, or 0 for silence.
  double standInTone;
  const char* lossNotice;
};

class PulseMicrophoneLostSource : public ::testing::TestWithParam<LostSourceCase> {};

// Records the headset, unloads its module, waits for the notice of the switch, reloads the module
// and waits for the second notice. The recording is then cut into stretches by the times noted on
// the way, and each is checked for the tones that must and must not be in it.
TEST_P(PulseMicrophoneLostSource, StandsInWhileTheBoundSourceIsAwayThenReturnsToItWithoutLosingTime) {
  const auto& param = GetParam();
  PulseServerProcess server(param.shape);
  Recording recording(soundServerConnection(), "headset_mic", server);
  waitUntil([&] { return recording.recorded() >= 1.0; });

  // Each switch is timed from its notice, whenever a busy machine lets it come.
  const auto noticed = [&](std::size_t count) {
    waitUntil([&] { return recording.delegate->notices().size() >= count; });
    return secondsSince(recording.started);
  };
  // Taken before the unload, as returningAt is taken before the reload, so everything recorded up
  // to these moments belongs to the earlier state. The two notice times mark the other end of each
  // switch.
  const double lostAt = secondsSince(recording.started);
  server.pactl({"unload-module", moduleWith(server, "source_name=headset_mic")});
  const double switchedAt = noticed(1);
  std::this_thread::sleep_for(2s);
  const double returningAt = secondsSince(recording.started);
  server.pactl({"load-module", "module-remap-source", kHeadsetSource,
                "source_properties=\"device.description='Headset Microphone'\""});
  const double backAt = noticed(2);
  std::this_thread::sleep_for(1500ms);
  const double stoppedAt = secondsSince(recording.started);
  recording.engine.stop();

  EXPECT_EQ(recording.delegate->notices(),
            (std::vector<std::string>{param.lossNotice,
                                      "The microphone \"Headset Microphone\" is back; recording from it again"}));
  EXPECT_EQ(recording.delegate->errors(), std::vector<std::string>{});
  // With a stop at 5.0 s the tap must hold between 4.7 and 5.3 s. Time dropped at either switch
  // would shorten it.
  EXPECT_NEAR(recording.recorded(), stoppedAt, kLengthTolerance) << "the tap spans the whole recording";
  const auto audio = recording.samples();
  EXPECT_GT(audio.level(kHeadsetTone, 0.2, lostAt - 0.3), kHeard);
  // Leaves out both transitions. A switch noticed at 1.4 s and a return begun at 3.4 s give the
  // stretch from 1.9 to 3.3 s; the sleep of 2 s ensures at least 1.4 s to measure.
  const double awayFrom = switchedAt + kFirstAudio, awayTo = returningAt - 0.1;
  if (param.standInTone > 0) EXPECT_GT(audio.level(param.standInTone, awayFrom, awayTo), kHeard);
  else EXPECT_LT(audio.rms(awayFrom, awayTo), kUnheard) << "silence while no microphone is left";
  // The bound source is gone, so its tone here would mean that old audio was being repeated.
  EXPECT_LT(audio.level(kHeadsetTone, awayFrom, awayTo), kUnheard);
  // At least 0.8 s long: the 1.5 s slept after the notice, less 0.5 s for the first audio and 0.2
  // s before the stop.
  EXPECT_GT(audio.level(kHeadsetTone, backAt + kFirstAudio, stoppedAt - 0.2), kHeard);
  EXPECT_LT(audio.level(kSpeakersTone, 0, audio.seconds()), kUnheard) << "never the system audio";
}

// In the second case the default input is a monitor. It must not stand in for a microphone, since
// that would record the system's output, so silence is expected.
INSTANTIATE_TEST_SUITE_P(
    DefaultInputs, PulseMicrophoneLostSource,
    ::testing::Values(
        LostSourceCase{"aMicrophone", "headset", kDeskMicTone,
                       "The microphone \"Headset Microphone\" went away; recording from \"Desk Microphone\" until it "
                       "comes back"},
        LostSourceCase{"aMonitor", "headset-monitor-default", 0,
                       "The microphone \"Headset Microphone\" went away; recording silence until it comes back"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(PulseMicrophoneServer, GoesOnAfterARestartWithSilenceForTheGapAndANotice) {
  PulseServerProcess server("headset");
  Recording recording(soundServerConnection(), "headset_mic", server);
  waitUntil([&] { return recording.recorded() >= 1.0; });

  // The restart takes the connection and the source away together. Exactly one notice is expected
  // for both, the one that recording goes on.
  server.restart();
  waitUntil([&] { return !recording.delegate->notices().empty(); });
  const double backAt = secondsSince(recording.started);
  std::this_thread::sleep_for(1500ms);
  const double stoppedAt = secondsSince(recording.started);
  recording.engine.stop();

  EXPECT_EQ(recording.delegate->notices(),
            std::vector<std::string>{"The sound server came back; recording from \"Headset Microphone\" again"});
  EXPECT_TRUE(recording.delegate->errors().empty());
  // The gap has to be filled with silence as it passes; without that the tap would fall short by
  // the length of the outage.
  EXPECT_NEAR(recording.recorded(), stoppedAt, kLengthTolerance);
  EXPECT_GT(recording.samples().level(kHeadsetTone, backAt + kFirstAudio, stoppedAt - 0.2), kHeard);
}

TEST(PulseMicrophoneServer, ThatDoesNotComeBackStopsTheEngineWithOneErrorAndNoTapCallAfter) {
  auto server = std::make_unique<PulseServerProcess>("normal");
  // The two seconds given to the connection are how long the engine waits for the server to
  // return, as the error text below repeats. Without a source name the default one is recorded.
  Recording recording(soundServerConnection(2s), std::nullopt, *server);
  waitUntil([&] { return recording.recorded() >= 0.5; });

  server.reset();
  waitUntil([&] { return !recording.delegate->errors().empty(); });
  // Counted once the error has arrived, which must be the last thing to happen: half a second
  // later the number has to be the same.
  const auto callsAtError = recording.audio->calls();
  std::this_thread::sleep_for(500ms);

  EXPECT_EQ(recording.delegate->errors(),
            std::vector<std::string>{
                "Lost the connection to the sound server: Connection terminated; it did not come back within 2 seconds"});
  EXPECT_EQ(recording.audio->calls(), callsAtError);
  // About 0.5 s recorded before the server went, plus the 2 s of waiting filled with silence.
  EXPECT_NEAR(recording.recorded(), 2.5, 0.6) << "silence stood in while the server was away";
  recording.engine.stop();
}

TEST(PulseMicrophoneStop, DeliversTheLastPartialPieceSoTheTapLastsUntilTheStop) {
  PulseServerProcess server("normal");
  // Neither length is a multiple of the pieces of about 250 ms: 1100 ms is four of them and 100 ms
  // more, 1370 ms is five and 120 ms more. So a part of a piece is normally still pending at the
  // stop.
  for (const auto length : {1100ms, 1370ms}) {
    Recording recording(soundServerConnection(), std::nullopt, server);
    std::this_thread::sleep_for(length);
    const double stoppedAt = secondsSince(recording.started);
    const double stoppedAfterRunning = secondsSince(recording.running);
    recording.engine.stop();
    // Bracketed by the start's own length, which a busy machine stretches.
    EXPECT_LE(recording.recorded(), stoppedAt + 0.1) << "after " << length.count() << " ms";
    // The lower bound counts from when start() had returned: after 1.1 s of running at least 1.0 s
    // must have arrived.
    EXPECT_GE(recording.recorded(), stoppedAfterRunning - 0.1) << "after " << length.count() << " ms";
    // The length alone could be met by padding, so the last 0.2 s must carry the microphone's tone
    // too.
    EXPECT_GT(recording.samples().level(kDeskMicTone, stoppedAt - 0.2, stoppedAt), kHeard)
        << "the audio at the stop, not silence in its place";
  }
}

class PulseMicrophoneSilentServer : public ::testing::Test {
 protected:
  PulseServerProcess server{"silent"};
};

TEST_F(PulseMicrophoneSilentServer, FailsTheStartWithATimeoutInsteadOfHanging) {
  linuxbackend::BackendExecutors executors;
  linuxbackend::tracks::PulseAudioEngine engine(soundServerConnection(), executors.processing());
  CollectedAudio audio(platform::AudioFormat{48000, 1, platform::SampleFormat::float32});
  // The format is written out rather than read from the input node, as this server gives no
  // answers.
  engine.inputNode().installTap(0, 1024, {48000, 1, platform::SampleFormat::float32}, audio.tap());
  try {
    engine.start();
    FAIL() << "the start succeeded";
  } catch (const platform::PlatformError& error) {
    // The connection must give up by itself; the message names the timeout, unlike the refused
    // connection of a missing server.
    EXPECT_STREQ(error.what(), "Cannot connect to the sound server: Timeout");
  }
}

TEST_F(PulseMicrophoneSilentServer, AStopFromAnotherThreadEndsAWaitingStartPromptly) {
  linuxbackend::BackendExecutors executors;
  linuxbackend::tracks::PulseAudioEngine engine(soundServerConnection(), executors.processing());
  // start() blocks while it waits for the server, so it runs on a thread of its own and leaves
  // this one free to call stop().
  auto starting = std::async(std::launch::async, [&] { engine.start(); });
  // Gives the other thread time to get into its wait, so that the stop meets a start in progress.
  std::this_thread::sleep_for(300ms);
  const auto stoppedAt = Clock::now();
  engine.stop();

  // Bounds the wait so that a stuck start is reported. The future's destructor still blocks until
  // start() returns, as it does for every task launched by std::async.
  ASSERT_EQ(starting.wait_for(2s), std::future_status::ready) << "the start still waits";
  EXPECT_LT(Clock::now() - stoppedAt, 1s);
  // get() rethrows what start() threw: a start cut short by a stop must end in an error, not look
  // like success.
  EXPECT_THROW(starting.get(), platform::PlatformError);
}

}  // namespace
}  // namespace tolvar::testing
