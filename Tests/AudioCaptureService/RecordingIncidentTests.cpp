#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <span>

#include "AudioCaptureService/CaptureError.h"
#include "CaptureServiceFixture.h"

namespace tolvar {
namespace {

using platform::PlatformError;
using testing::Contains;
using testing::Not;

// What happens to a recording while it runs: inputs that change, captures
// lost for good, files that cannot be written, a disk too slow for the
// audio, and a start that a stop request abandons.
class RecordingIncidentTest : public CaptureServiceFixture {
 public:
  std::shared_ptr<fakes::FakeAudioEngine> engine() const { return fakes.audioEngines->lastEngine(); }
  std::shared_ptr<fakes::FakeStream> stream() const { return fakes.screenCapture->lastStream(); }

 protected:

  // The message of the CaptureError the stop fails with.
  std::string failedStop() {
    try {
      stop();
    } catch (const CaptureError& error) {
      EXPECT_TRUE(std::holds_alternative<CaptureError::WriteFailed>(error.which()));
      return error.message();
    }
    ADD_FAILURE() << "stop succeeded";
    return {};
  }

  void waitFor(const std::string& call) {
    loop.serveUntil([&] { return recorded(call); });
  }

  std::size_t countOf(const std::string& call) const {
    const auto calls = fakes.log.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }

  // A piece of `seconds` of desk_mic's format, every sample `value`.
  static std::vector<float> micPiece(double seconds, float value) {
    return std::vector<float>(static_cast<std::size_t>(seconds * 48000), value);
  }
  bool deliverToMicrophone(const std::vector<float>& samples) {
    const auto microphone = engine();
    return microphone && microphone->inputNode().deliver(platform::AudioPCMBuffer{
        platform::AudioFormat{48000, 1, platform::SampleFormat::float32}, static_cast<std::uint32_t>(samples.size()),
        std::as_bytes(std::span(samples))});
  }
};

// --- Changes the recording survives ---

struct NoticeCase {
  const char* name;
  std::function<void(RecordingIncidentTest&, const std::string&)> report;
};

class NoticeTest : public RecordingIncidentTest, public testing::WithParamInterface<NoticeCase> {};

TEST_P(NoticeTest, IsToldVerbatimAsAWarningAndInTheLogAndTheRecordingGoesOn) {
  startBoth();
  const std::string notice = "Microphone 'Desk Mic' lost; recording from 'Headset' until it is back";

  GetParam().report(*this, notice);

  waitFor("log.info " + notice);
  EXPECT_TRUE(recorded("warning " + notice));
  deliverAudio(4410);
  EXPECT_NO_THROW(stop());
  EXPECT_TRUE(recorded("log.info Audio capture stopped after 0s"));
}

INSTANTIATE_TEST_SUITE_P(
    FromEngineAndStream, NoticeTest,
    testing::Values(NoticeCase{"engine", [](auto& test, const auto& notice) { test.engine()->reportNotice(notice); }},
                    NoticeCase{"stream", [](auto& test, const auto& notice) { test.stream()->reportNotice(notice); }}),
    [](const auto& test) { return std::string(test.param.name); });

class MeasurementTest : public RecordingIncidentTest, public testing::WithParamInterface<NoticeCase> {};

TEST_P(MeasurementTest, GoesToTheLogOnlyNotAsAWarning) {
  startBoth();
  const std::string line = "The microphone \"Desk Mic\" runs 41.2 ppm fast of the system clock; its track is resampled to keep time";

  GetParam().report(*this, line);

  waitFor("log.info " + line);
  EXPECT_FALSE(recorded("warning " + line));
  EXPECT_NO_THROW(stop());
}

INSTANTIATE_TEST_SUITE_P(
    FromEngineAndStream, MeasurementTest,
    testing::Values(NoticeCase{"engine", [](auto& test, const auto& line) { test.engine()->reportMeasurement(line); }},
                    NoticeCase{"stream", [](auto& test, const auto& line) { test.stream()->reportMeasurement(line); }}),
    [](const auto& test) { return std::string(test.param.name); });

// --- Captures lost for good ---

struct LostCase {
  const char* name;
  bool systemAudio;
  std::function<void(RecordingIncidentTest&, const PlatformError&)> lose;
  std::string logged;
};

class LostCaptureTest : public RecordingIncidentTest, public testing::WithParamInterface<LostCase> {};

TEST_P(LostCaptureTest, EndsTheSessionAndTheStopFinishesBothFilesAndFailsWithTheReason) {
  const auto& param = GetParam();
  loop.run(service.start(param.systemAudio, true, systemPath, micPath, std::nullopt));
  if (param.systemAudio) deliverAudio(4410);
  const PlatformError lost("pulse.context", 6, "The sound server was lost and did not come back");
  EXPECT_FALSE(service.incidents()->sessionMustEnd());

  param.lose(*this, lost);

  loop.serveUntil([&] { return service.incidents()->sessionMustEnd(); });
  waitFor(param.logged);
  EXPECT_EQ(failedStop(), "The sound server was lost and did not come back");
  EXPECT_TRUE(recorded("file.finish " + micPath)) << "the microphone file is finished";
  EXPECT_EQ(recorded("writer.finish"), param.systemAudio) << "the system-audio file is finished";
  EXPECT_FALSE(recorded("log.info Audio capture stopped after 0s"));
}

INSTANTIATE_TEST_SUITE_P(
    EveryShape, LostCaptureTest,
    testing::Values(
        LostCase{"microphoneOnly", false, [](auto& test, const auto& error) { test.engine()->stopForGood(error); },
                 "log.error Mic capture error: The sound server was lost and did not come back"},
        LostCase{"microphoneOfBoth", true, [](auto& test, const auto& error) { test.engine()->stopForGood(error); },
                 "log.error Mic capture error: The sound server was lost and did not come back"},
        LostCase{"systemAudioOfBoth", true, [](auto& test, const auto& error) { test.stream()->failWith(error); },
                 "log.error System audio stream error: The sound server was lost and did not come back"}),
    [](const auto& test) { return std::string(test.param.name); });

// --- Files that cannot be written ---

TEST_F(RecordingIncidentTest, TheSystemWritersFirstFailureIsToldAtOnceAndTheRecordingGoesOn) {
  const std::string full = "Cannot write " + systemPath + ": No space left on device";
  startBoth();
  deliverAudio(4410);

  fakes.assetWriters->lastWriter()->failWith(PlatformError("ffmpeg", 28, full));
  deliverAudio(8820);

  waitFor("log.error System audio write error: " + full);
  EXPECT_TRUE(recorded("warning System audio write error: " + full));
  deliverAudio(13230);  // still handed to the writer
  EXPECT_EQ(failedStop(), full);
  EXPECT_EQ(countOf("warning System audio write error: " + full), 1u) << "told once, not once a buffer";
  EXPECT_TRUE(recorded("file.finish " + micPath));
}

TEST_F(RecordingIncidentTest, TheEarliestFailureIsTheOneTheRunEndsWith) {
  fakes.audioEngines->fileScript.failingWrites = {0};
  fakes.assetWriters->writerScript.finishError = PlatformError("ffmpeg", 5, "Cannot finish: Input/output error");
  startBoth();
  deliverAudio(4410);
  ASSERT_TRUE(deliverToMicrophone(micPiece(0.25, 0.5f)));
  waitFor("warning Mic write error: No space left on device");

  EXPECT_EQ(failedStop(), "No space left on device");
}

TEST_F(RecordingIncidentTest, AFileThatCannotBeSyncedFailsTheStop) {
  fakes.audioEngines->fileScript.finishError = "Cannot finish the audio file: Input/output error";
  startBoth();

  EXPECT_EQ(failedStop(), "Cannot finish the audio file: Input/output error");
  waitFor("warning Mic write error: Cannot finish the audio file: Input/output error");
}

// --- A disk too slow for the audio ---

// While a write is held, the pieces that arrive wait, and all of them go to
// the file in the next write: a slow disk gets fewer, larger writes.
TEST_F(RecordingIncidentTest, MicrophonePiecesWaitingForTheDiskGoToTheFileInOneWrite) {
  startBoth();
  const auto file = fakes.audioEngines->lastFile();
  ASSERT_NE(file, nullptr);
  file->holdWrites();
  const auto first = micPiece(0.25, 1.0f);
  ASSERT_TRUE(deliverToMicrophone(first));
  loop.serveUntil([&] { return file->writesBegun() == 1; });
  std::vector<float> expected = first;
  for (const float value : {2.0f, 3.0f, 4.0f}) {
    const auto piece = micPiece(0.25, value);
    ASSERT_TRUE(deliverToMicrophone(piece));
    expected.insert(expected.end(), piece.begin(), piece.end());
  }

  file->release();
  stop();

  std::vector<std::string> writes;
  for (const auto& call : fakes.log.calls()) {
    if (call.starts_with("file.write ")) writes.push_back(call);
  }
  EXPECT_THAT(writes, testing::ElementsAre("file.write 12000", "file.write 36000"));
  const auto written = file->contents();
  ASSERT_EQ(written.size(), expected.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(written.data(), expected.data(), written.size()), 0);
}

// The microphone's queue holds 30 s: pieces beyond that are dropped while
// the disk stalls, and the file gets silence of their length in their place.
TEST_F(RecordingIncidentTest, MicrophonePiecesWithNoRoomInTheQueueBecomeSilenceOfTheirLength) {
  startBoth();
  const auto file = fakes.audioEngines->lastFile();
  ASSERT_NE(file, nullptr);
  file->holdWrites();
  std::vector<std::vector<float>> kept;
  for (int second = 0; second < 32; ++second) {
    kept.push_back(micPiece(1.0, static_cast<float>(second + 1)));
    ASSERT_TRUE(deliverToMicrophone(kept.back())) << "the tap returns at once, whatever the disk does";
  }
  kept.resize(30);  // the 31st and 32nd second found the queue full
  file->release();
  loop.serveUntil([&] { return file->contents().size() == 30u * 48000 * sizeof(float); });
  kept.push_back(micPiece(2.0, 0.0f));
  kept.push_back(micPiece(0.5, 99.0f));
  ASSERT_TRUE(deliverToMicrophone(kept.back()));

  stop();

  waitFor("log.error Mic writer queue full: 2.000 s of audio replaced by silence");
  std::vector<float> expected;
  for (const auto& piece : kept) expected.insert(expected.end(), piece.begin(), piece.end());
  const auto written = file->contents();
  ASSERT_EQ(written.size(), expected.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(written.data(), expected.data(), written.size()), 0);
}

// A gap at the very end, with no later piece to carry it, is filled at the stop.
TEST_F(RecordingIncidentTest, MicrophonePiecesDroppedLastAreFilledAtTheStop) {
  startBoth();
  const auto file = fakes.audioEngines->lastFile();
  ASSERT_NE(file, nullptr);
  file->holdWrites();
  for (int second = 0; second < 31; ++second) ASSERT_TRUE(deliverToMicrophone(micPiece(1.0, 1.0f)));
  file->release();

  stop();

  EXPECT_EQ(file->contents().size(), 31u * 48000 * sizeof(float));
  waitFor("log.error Mic writer queue full: 1.000 s of audio replaced by silence");
}

// The system-audio queue holds 30 s too, of its own rate; the writer places
// buffers by time, so a dropped one is simply not appended.
TEST_F(RecordingIncidentTest, SystemBuffersWithNoRoomInTheQueueAreDroppedAndLogged) {
  startBoth();
  const auto input = fakes.assetWriters->lastInput();
  const auto running = stream();
  ASSERT_TRUE(input && running);
  input->holdAppends();
  // 100 ms buffers (4410 frames): the first is being appended and counts
  // until it is written; with 299 more the 30 s are full, and the last 11
  // find no room.
  for (int i = 0; i < 311; ++i) {
    auto buffer = fakes::FakeStream::audioBuffer(4410 * i);
    buffer.samples.assign(4410, 0.25F);
    running->deliver(std::move(buffer));
  }
  // Every delivery has been handed over (the stream's queue is serial).
  std::atomic<bool> delivered = false;
  const auto& deliveries = running->outputQueue();
  ASSERT_TRUE(deliveries.has_value());
  asio::post(*deliveries, [&] { delivered = true; });
  loop.serveUntil([&] { return delivered && input->appendsBegun() == 1; });
  input->release();

  stop();

  EXPECT_TRUE(recorded("input.append " + std::to_string(4410 * 299) + "/44100"));
  EXPECT_FALSE(recorded("input.append " + std::to_string(4410 * 300) + "/44100"));
  waitFor("log.error System audio writer queue full: 1.100 s of audio replaced by silence");
}

// A stop that waits for the disk for more than a few seconds says why, as
// a warning and in the log, and still writes everything.
TEST_F(RecordingIncidentTest, AStopKeptWaitingByTheDiskSaysHowMuchAudioIsLeft) {
  const std::string notice = "The disk is slow; still writing the last 1.0 s of audio before stopping";
  startBoth();
  const auto file = fakes.audioEngines->lastFile();
  ASSERT_NE(file, nullptr);
  file->holdWrites();
  ASSERT_TRUE(deliverToMicrophone(micPiece(1.0, 0.5f)));
  loop.serveUntil([&] { return file->writesBegun() == 1; });

  auto stopping = loop.spawn(service.stop());
  const auto asked = std::chrono::steady_clock::now();
  waitFor("warning " + notice);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3)) << "not before three seconds";
  EXPECT_TRUE(recorded("log.info " + notice));
  file->release();

  loop.serveUntil([&] { return stopping.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  EXPECT_NO_THROW(stopping.get());
  EXPECT_EQ(file->contents().size(), 48000u * sizeof(float));
}

// --- A start abandoned on a stop request ---

struct AbandonCase {
  const char* name;
  std::function<void(fakes::FakeCapturePlatform&)> script;
  // The call that shows the start is waiting.
  std::string waitingAt;
  // What the abandoning and the discarding stop (the calls' beginnings).
  std::vector<std::string> stopped;
};

class AbandonedStartTest : public RecordingIncidentTest, public testing::WithParamInterface<AbandonCase> {};

TEST_P(AbandonedStartTest, FailsAtOnceAndLeavesNothingRunningOnceDiscarded) {
  GetParam().script(fakes);
  auto start = loop.spawn(service.start(true, true, systemPath, micPath, std::nullopt));
  waitFor(GetParam().waitingAt);

  service.abandonStart();

  loop.serveUntil([&] { return start.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  try {
    start.get();
    FAIL() << "the start succeeded";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error.message(), "Stop requested before the capture had started");
  }
  EXPECT_FALSE(service.isRecording());
  loop.run(service.discardPartialStart());
  const auto calls = fakes.log.calls();
  for (const auto& stopped : GetParam().stopped) {
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const auto& call) { return call.starts_with(stopped); }))
        << stopped;
  }
  EXPECT_EQ(fakes.screenCapture->lastStream(), nullptr) << "no stream is left";
  // The engine's start gives up on its own thread, then lets the engine go.
  loop.serveUntil([&] { return fakes.audioEngines->lastEngine() == nullptr; });
  EXPECT_THAT(fakes.log.calls(), Not(Contains("log.info Audio capture started (system=true mic=true)")));
}

INSTANTIATE_TEST_SUITE_P(
    EveryWait, AbandonedStartTest,
    testing::Values(AbandonCase{"soundServerNeverAnswers",
                                [](auto& fakes) { fakes.screenCapture->deferContent = true; },
                                "content.get",
                                {}},
                    AbandonCase{"streamNeverStarts",
                                [](auto& fakes) { fakes.screenCapture->streamScript.deferStart = true; },
                                "stream.start",
                                {"stream.stop"}},
                    AbandonCase{"engineNeverStarts",
                                [](auto& fakes) { fakes.audioEngines->engineScript.startWaitsUntilStopped = true; },
                                "engine.start",
                                {"stream.stop", "engine.stop", "file.finish"}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tolvar
