/*
 * Runs the capture service against fakes that record platform calls and log lines as text in one
 * shared log, then compares that log in order. A typical test starts a capture through the
 * fixture, clears the log and then stops or discards, so the comparison covers that last phase
 * alone. Calls that run beside others have no fixed place: fakes::without takes them out of the
 * ordered list, and fakes::between checks the window they must fall in. Audio is delivered before
 * the log is cleared, because deliverAudio waits for its append to appear there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AudioCaptureService/CaptureError.h"
#include "CaptureServiceFixture.h"
#include "fakes/CallOrder.h"

namespace tolvar {
namespace {

using platform::PlatformError;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

using AudioCaptureServiceTest = CaptureServiceFixture;

TEST_F(AudioCaptureServiceTest, SystemAudioStartsThenStopsInPlatformOrder) {
  startSystemAudio();

  EXPECT_TRUE(service.isRecording());
  // ElementsAre allows no extra entry, so this also shows that a start without the microphone
  // makes no engine and opens no microphone file.
  EXPECT_THAT(fakes.log.calls(),
              ElementsAre("content.get", "writer.make " + systemPath, "input.make", "input.realTime true",
                          "writer.canAddInput", "writer.addInput", "stream.make display=1", "stream.addOutput audio",
                          "stream.start", "log.info System audio capture started → " + systemPath,
                          "log.info Audio capture started (system=true mic=false)"));

  // With audio in the recorder, the stop has a file to finish. A stop with nothing delivered logs
  // neither input.markAsFinished nor writer.finish.
  deliverAudio(4410);
  fakes.log.clear();
  stop();

  EXPECT_FALSE(service.isRecording());
  // The fake clock has not been advanced since the start, hence 0s.
  EXPECT_THAT(fakes.log.calls(), ElementsAre("stream.stop", "input.markAsFinished", "writer.finish",
                                             "log.info Audio capture stopped after 0s"));
  EXPECT_EQ(fakes.screenCapture->lastStream(), nullptr) << "the stream is released";
  waitForRecorderRelease();
}

TEST_F(AudioCaptureServiceTest, BothCapturesStartSystemAudioFirstAndStopTogether) {
  startBoth();

  // The microphone's file is made while its engine starts.
  const auto started = fakes.log.calls();
  EXPECT_THAT(fakes::without(started, "file.open " + micPath),
              ElementsAre("content.get", "writer.make " + systemPath, "input.make", "input.realTime true",
                          "writer.canAddInput", "writer.addInput", "stream.make display=1", "stream.addOutput audio",
                          "stream.start", "log.info System audio capture started → " + systemPath, "engine.make",
                          "node.outputFormat 0", "node.removeTap 0", "node.installTap 0 1024", "engine.prepare",
                          "engine.start", "log.info Microphone capture started → " + micPath,
                          "log.info Audio capture started (system=true mic=true)"));
  EXPECT_THAT(fakes::between(started, "node.outputFormat 0", "log.info Microphone capture started → " + micPath),
              Contains("file.open " + micPath));

  deliverAudio(4410);
  fakes.log.clear();
  stop();

  // The engine stops while the stream stops, so both fetch their last audio
  // at once; it stops before its tap goes: it hands the tap its last piece.
  // Both files are then finished at once, and the microphone's is closed.
  const auto stopped = fakes.log.calls();
  EXPECT_THAT(fakes::without(stopped, "file.finish " + micPath),
              ElementsAre("stream.stop", "engine.stop", "node.removeTap 0", "engine.release", "input.markAsFinished",
                          "writer.finish", "file.close " + micPath, "log.info Audio capture stopped after 0s"));
  EXPECT_THAT(fakes::between(stopped, "engine.release", "file.close " + micPath), Contains("file.finish " + micPath));
}

// The microphone starts second, so its failure finds the system stream already running. The failed
// start leaves that stream to discardPartialStart().
TEST_F(AudioCaptureServiceTest, MicrophoneFailureLeavesSystemAudioRunningUntilTheStartIsDiscarded) {
  fakes.audioEngines->engineScript.startError = PlatformError("pulse.stream", 5, "Access denied");
  // The writer's finish fails too, which shows that a discard keeps such an error to itself: the
  // run below neither throws nor logs it.
  fakes.assetWriters->writerScript.finishError = PlatformError("ffmpeg", 28, "No space left on device");

  EXPECT_EQ(failedStart(true, true), "Access denied");

  EXPECT_FALSE(service.isRecording());
  EXPECT_EQ(service.durationSec(), 0);
  EXPECT_FALSE(recorded("stream.stop"));
  EXPECT_FALSE(recorded("log.info Audio capture started (system=true mic=true)"));
  // Works only while the stream is alive and its recorder still takes audio, so it proves that the
  // failed start stopped neither.
  deliverAudio(4410);
  fakes.log.clear();

  loop.run(service.discardPartialStart());

  // No engine call is expected here, since the failed engine was not kept. The microphone's file
  // was stored before the engine failed, so it still has to be finished and closed.
  EXPECT_THAT(fakes.log.calls(),
              ElementsAre("stream.stop", "input.markAsFinished", "writer.finish", "file.finish " + micPath,
                          "file.close " + micPath));
  waitForRecorderRelease();
}

TEST_F(AudioCaptureServiceTest, LogsUnderItsOwnSubsystemAndTheAudioCaptureCategory) {
  startSystemAudio();

  for (const auto& entry : fakes.systemLog->entries()) {
    EXPECT_EQ(entry.subsystem, "org.tolvar.audio-capture");
    EXPECT_EQ(entry.category, "audioCapture");
  }
  // The loop above would pass on an empty list. The count makes sure that both start lines were
  // there to be checked.
  EXPECT_EQ(fakes.systemLog->entries().size(), 2U);
}

TEST_F(AudioCaptureServiceTest, SecondStartWhileRecordingChangesNothing) {
  startSystemAudio();
  fakes.clock->advance(3.2);
  fakes.log.clear();

  loop.run(service.start(true, false, systemPath, std::nullopt, std::nullopt));

  EXPECT_THAT(fakes.log.calls(), IsEmpty());
  EXPECT_TRUE(service.isRecording());
  // 3.2 s truncate to 3. Had the second start set the time again, this would be 0.
  EXPECT_EQ(service.durationSec(), 3) << "the first start's time is kept";
}

TEST_F(AudioCaptureServiceTest, StopOnANewServiceDoesNothing) {
  stop();

  EXPECT_THAT(fakes.log.calls(), IsEmpty());
}

TEST_F(AudioCaptureServiceTest, SecondStopDoesNothing) {
  startSystemAudio();
  stop();
  fakes.log.clear();

  stop();

  EXPECT_THAT(fakes.log.calls(), IsEmpty());
}

// The deferred stop keeps the first stop() suspended until completeStop(), which leaves a window
// for the second one.
TEST_F(AudioCaptureServiceTest, StopArrivingWhileTheFirstWaitsForTheStreamReturnsAtOnce) {
  fakes.screenCapture->streamScript.deferStop = true;
  startSystemAudio();
  fakes.log.clear();

  auto first = loop.spawn(service.stop());
  loop.serveUntil([&] { return recorded("stream.stop"); });
  // Runs to its end while the first stop is still suspended. If it waited for the first, this line
  // would never return, as completeStop() comes later.
  stop();

  EXPECT_THAT(fakes.log.calls(), ElementsAre("stream.stop"));
  fakes.screenCapture->lastStream()->completeStop();
  // The loop is served until the future is ready, so that get() has nothing left to wait for and
  // only passes on an error.
  loop.serveUntil([&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  first.get();
  EXPECT_THAT(fakes.log.calls(), ElementsAre("stream.stop", "log.info Audio capture stopped after 0s"));
}

// The stream's error is dropped: stop() does not throw, no error line is logged, and the recorder
// is finished as after a normal stop.
TEST_F(AudioCaptureServiceTest, StreamThatFailsToStopStillHasItsRecorderFinished) {
  fakes.screenCapture->streamScript.stopError = PlatformError("pulse.stream", 6, "Connection terminated");
  startSystemAudio();
  deliverAudio(4410);
  fakes.log.clear();

  stop();

  EXPECT_THAT(fakes.log.calls(), ElementsAre("stream.stop", "input.markAsFinished", "writer.finish",
                                             "log.info Audio capture stopped after 0s"));
  EXPECT_EQ(fakes.screenCapture->lastStream(), nullptr);
}

// The writer's failure must not cut the stop short. The microphone's file is finished and closed
// first, and the error is thrown after that.
TEST_F(AudioCaptureServiceTest, RecorderThatFailsToFinishFailsTheStopAfterClosingTheMicrophone) {
  fakes.assetWriters->writerScript.finishError =
      PlatformError("ffmpeg", 28, "Cannot write " + systemPath + ": No space left on device");
  startBoth();
  deliverAudio(4410);
  fakes.log.clear();

  try {
    stop();
    FAIL() << "stop succeeded";
  } catch (const CaptureError& error) {
    // The platform's error reaches the caller as a CaptureError, with its text unchanged.
    EXPECT_TRUE(std::holds_alternative<CaptureError::WriteFailed>(error.which()));
    EXPECT_EQ(error.message(), "Cannot write " + systemPath + ": No space left on device");
  }
  EXPECT_FALSE(service.isRecording());
  const auto calls = fakes.log.calls();
  EXPECT_THAT(fakes::without(calls, "file.finish " + micPath),
              ElementsAre("stream.stop", "engine.stop", "node.removeTap 0", "engine.release", "input.markAsFinished",
                          "writer.finish", "file.close " + micPath))
      << "the microphone file is closed complete, and no stop is logged";
  EXPECT_THAT(fakes::between(calls, "engine.release", "file.close " + micPath), Contains("file.finish " + micPath));
  EXPECT_NE(fakes.assetWriters->lastWriter(), nullptr) << "the recorder stays with the service";

  fakes.log.clear();
  stop();
  EXPECT_THAT(fakes.log.calls(), IsEmpty()) << "a second stop does nothing";
}

TEST_F(AudioCaptureServiceTest, DurationCountsWholeSecondsOfTheMonotonicClockFromTheEndOfStart) {
  EXPECT_EQ(service.durationSec(), 0);
  fakes.clock->advance(100);
  EXPECT_EQ(service.durationSec(), 0) << "nothing counts before start";

  startSystemAudio();
  fakes.clock->advance(0.999);
  EXPECT_EQ(service.durationSec(), 0);
  // 0.999 + 11.701 = 12.7 s since the start. Advancing by 1.5 s after the stop gives 14.2, read as
  // 14.
  fakes.clock->advance(11.701);
  EXPECT_EQ(service.durationSec(), 12) << "12.7 s truncate to 12";

  stop();
  EXPECT_TRUE(recorded("log.info Audio capture stopped after 12s"));
  fakes.clock->advance(1.5);
  EXPECT_EQ(service.durationSec(), 14) << "the count goes on after stop";
}

// The stream was made but did not start, and it is still stopped on discard. No audio arrived, so
// the recorder is let go without finishing its writer, and nothing is logged.
TEST_F(AudioCaptureServiceTest, DiscardingAFailedStartStopsTheStreamAndReleasesTheRecorderQuietly) {
  fakes.screenCapture->streamScript.startError = PlatformError("pulse.stream", 3, "Stream creation failed");
  // The text is not compared here; the helper itself fails the test if the start succeeds.
  failedStart(true, false);
  fakes.log.clear();

  loop.run(service.discardPartialStart());

  EXPECT_THAT(fakes.log.calls(), ElementsAre("stream.stop"));
  EXPECT_EQ(fakes.screenCapture->lastStream(), nullptr);
  waitForRecorderRelease();
  EXPECT_FALSE(service.isRecording());
}

}  // namespace
}  // namespace tolvar
