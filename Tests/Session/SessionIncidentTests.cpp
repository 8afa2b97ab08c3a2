#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <span>
#include <thread>

#include "SessionFixture.h"
#include "SignallingScreenCapture.h"
#include "platform/PlatformError.h"

namespace tolvar::sessiontests {
namespace {

using Lines = std::vector<std::string>;
using nlohmann::json;

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whole sessions meeting what a recording can meet while it runs: a start
// that never completes, a capture lost for good, a file that cannot be
// written, an input that changes. Real signals, in forked children.
class SessionIncidentTest : public SessionFixture {
 protected:
  std::vector<std::string> recordBoth() const {
    return expand({"--output-dir", "{rec}", "--system-audio", "--mic", "--control-file", "{control}"});
  }
  std::vector<std::string> recordMicrophone() const {
    return expand({"--output-dir", "{rec}", "--mic", "--control-file", "{control}"});
  }

  // A quarter second of desk_mic's format, handed to the tap as the engine would.
  static void deliverToMicrophone(fakes::FakeCapturePlatform& fakes) {
    static const std::vector<float> samples(12000, 0.5f);
    const auto engine = fakes.audioEngines->lastEngine();
    ASSERT_NE(engine, nullptr);
    engine->inputNode().deliver(platform::AudioPCMBuffer{
        platform::AudioFormat{48000, 1, platform::SampleFormat::float32}, 12000, std::as_bytes(std::span(samples))});
  }
};

// --- A start that waits for ever ---

struct HangingStartCase {
  const char* name;
  std::function<void(fakes::FakeCapturePlatform&)> hang;
  // Calls that show the waiting part was stopped.
  Lines stopped;
};

class HangingStartTest : public SessionIncidentTest, public ::testing::WithParamInterface<HangingStartCase> {};

// The signal arrives while the start waits (raised when the sound server is
// first asked); the start is abandoned two seconds on instead of waited on
// for ever.
TEST_P(HangingStartTest, ASignalAbandonsItWithTheStartErrorAndStatusOne) {
  const auto launched = std::chrono::steady_clock::now();
  auto session =
      startSession(recordBoth(), {.fakes = GetParam().hang,
                                  .wrapScreenCapture = [](auto inner) {
                                    return std::make_shared<SignallingScreenCapture>(inner, SIGINT);
                                  }});

  ASSERT_EQ(session->waitForExit(), 1) << session->errors();
  EXPECT_GE(std::chrono::steady_clock::now() - launched, std::chrono::seconds(2)) << "the start had two seconds";
  EXPECT_EQ(session->output(), "Error starting capture: Stop requested before the capture had started\n");
  EXPECT_EQ(session->errors(), "");
  EXPECT_FALSE(std::filesystem::exists(controlPath)) << "no recording status is ever written";
  const Lines made = calls();
  for (const auto& call : GetParam().stopped) EXPECT_TRUE(contains(made, expandText(call))) << call;
}

INSTANTIATE_TEST_SUITE_P(
    EveryWait, HangingStartTest,
    ::testing::Values(
        HangingStartCase{"soundServerNeverAnswers", [](auto& fakes) { fakes.screenCapture->deferContent = true; }, {}},
        HangingStartCase{"systemStreamNeverStarts",
                         [](auto& fakes) { fakes.screenCapture->streamScript.deferStart = true; },
                         {"stream.stop"}},
        HangingStartCase{"microphoneNeverStarts",
                         [](auto& fakes) { fakes.audioEngines->engineScript.startWaitsUntilStopped = true; },
                         {"engine.stop", "stream.stop", "file.finish {rec}/recording-mic.wav"}}),
    [](const auto& test) { return std::string(test.param.name); });

// --- A capture lost for good ---

struct LostCase {
  const char* name;
  bool both;
  std::function<void(fakes::FakeCapturePlatform&, const platform::PlatformError&)> lose;
};

class LostCaptureSessionTest : public SessionIncidentTest, public ::testing::WithParamInterface<LostCase> {};

// No signal and no stop request: the session ends by itself, its files
// finished, with the reason and status 1.
TEST_P(LostCaptureSessionTest, EndsBySelfWithTheReasonAndTheFilesFinished) {
  const auto lose = GetParam().lose;
  auto session = startSession(GetParam().both ? recordBoth() : recordMicrophone(),
                              {.onReading = [lose](std::int64_t second, fakes::FakeCapturePlatform& fakes) {
                                if (second == 2) {
                                  lose(fakes, platform::PlatformError("pulse.context", 6,
                                                                      "The sound server was lost and did not come back"));
                                }
                              }});

  ASSERT_EQ(session->waitForExit(), 1) << session->output();
  EXPECT_EQ(session->errors(), "Error: The sound server was lost and did not come back\n");
  const Lines printed = splitLines(session->output());
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(), "Stopping capture...");
  EXPECT_EQ(controlDocument()["status"], "recording") << "no \"stopped\": the run failed";
  const Lines made = calls();
  EXPECT_TRUE(contains(made, expandText("file.finish {rec}/recording-mic.wav")));
  EXPECT_EQ(contains(made, "stream.stop"), GetParam().both);
}

INSTANTIATE_TEST_SUITE_P(
    EveryShape, LostCaptureSessionTest,
    ::testing::Values(LostCase{"microphoneOnly", false,
                               [](auto& fakes, const auto& error) { fakes.audioEngines->lastEngine()->stopForGood(error); }},
                      LostCase{"microphoneOfBoth", true,
                               [](auto& fakes, const auto& error) { fakes.audioEngines->lastEngine()->stopForGood(error); }},
                      LostCase{"systemAudioOfBoth", true,
                               [](auto& fakes, const auto& error) { fakes.screenCapture->lastStream()->failWith(error); }}),
    [](const auto& test) { return std::string(test.param.name); });

// A pass would wait an hour: the loss itself must wake the waiting driver.
// It comes from a thread of its own, as from a capture's thread, a moment
// after the start; the thread is joined when the session lets its script go.
TEST_F(SessionIncidentTest, ACaptureLostWhileTheDriverSleepsEndsTheSessionWithoutWaitingForAPass) {
  auto session = startSession(
      recordMicrophone(),
      // The script alone holds the thread, so letting it go joins it.
      {.onReading =
           [loser = std::make_shared<std::jthread>()](std::int64_t second, fakes::FakeCapturePlatform& fakes) {
             if (second > 0 || loser->joinable()) return;
             *loser = std::jthread([engine = fakes.audioEngines->lastEngine()] {
               std::this_thread::sleep_for(std::chrono::milliseconds(200));
               engine->stopForGood(platform::PlatformError("pulse.context", 6, "The microphone is gone"));
             });
           },
       .pollInterval = std::chrono::hours(1)});

  ASSERT_EQ(session->waitForExit(), 1) << session->output();
  EXPECT_EQ(session->errors(), "Error: The microphone is gone\n");
  EXPECT_TRUE(contains(calls(), expandText("file.finish {rec}/recording-mic.wav")));
}

// --- A file that cannot be written ---

TEST_F(SessionIncidentTest, AMicrophoneWriteFailureIsToldAtOnceAndTheRunEndsWithIt) {
  auto session = startSession(recordMicrophone(), {.fakes = [](auto& fakes) {
                                                     fakes.audioEngines->fileScript.failingWrites = {0};
                                                   },
                                                   .onReading = [this](std::int64_t second, auto& fakes) {
                                                     if (second == 2) deliverToMicrophone(fakes);
                                                     // Told while still recording.
                                                     if (second > 2 && readFile(dir / "stderr").find("Mic write error") !=
                                                                           std::string::npos) {
                                                       std::raise(SIGINT);
                                                     }
                                                   }});

  ASSERT_EQ(session->waitForExit(), 1) << session->output();
  EXPECT_EQ(session->errors(), "Mic write error: No space left on device\nError: No space left on device\n");
  const auto lines = splitLines(session->output());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Stopping capture...");
  EXPECT_EQ(controlDocument()["status"], "recording");
}

// --- An input that changes by itself ---

TEST_F(SessionIncidentTest, ANoticeIsOneLineOnStandardErrorAndTheRecordingGoesOn) {
  const std::string notice = "Microphone 'Desk Mic' lost; recording silence until it is back";
  auto session = startSession(recordBoth(), {.onReading = [&](std::int64_t second, auto& fakes) {
                                               if (second == 2) fakes.audioEngines->lastEngine()->reportNotice(notice);
                                               if (second > 2 && !readFile(dir / "stderr").empty()) std::raise(SIGINT);
                                             }});

  ASSERT_EQ(session->waitForExit(), 0) << session->errors();
  EXPECT_EQ(session->errors(), notice + "\n");
  EXPECT_EQ(controlDocument()["status"], "stopped");
}

}  // namespace
}  // namespace tolvar::sessiontests
