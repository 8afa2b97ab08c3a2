/*
 * Drives a system-audio recorder with a fake stream and a fake asset writer, and checks the exact
 * sequence of calls they cause. Buffers pass from the stream to the recorder's queue on the
 * background thread, while finish runs on the test thread. The writer fakes, the log sink and the
 * incident warnings share one call log, so the order between them is checked as well. A typical
 * test sets the writer's script, calls record, delivers buffers, calls finish and reads the log
 * last, because finish has to wait for the queued work.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AudioCaptureService/CaptureError.h"
#include "AudioCaptureService/SystemAudioRecorder.h"
#include "fakes/CallLog.h"
#include "fakes/FakeAssetWriterFactory.h"
#include "fakes/FakeStream.h"
#include "fakes/RecordingLogSink.h"
#include "fakes/TestLoop.h"

namespace tolvar {
namespace {

using fakes::FakeStream;
using platform::PlatformError;
using platform::StreamOutputType;
using testing::ElementsAre;
using testing::IsEmpty;

const std::string kPath = "/tmp/recorder-test/meeting-system.m4a";

// A recorder registered as a stream's audio output and delegate, the way the
// system-audio start leaves it. The test thread stands for the main thread;
// the recorder's queue runs on the loop's background thread.
class SystemAudioRecorderTest : public testing::Test {
 protected:
  // The join comes first because the members are destroyed right after this body. Work still
  // running on the background thread would otherwise reach a log or a writer factory that is
  // already gone.
  ~SystemAudioRecorderTest() override { loop.joinBackground(); }

  // Uses whatever script the writer factory holds at this moment, and lets construction errors
  // through for the tests that expect them.
  std::shared_ptr<SystemAudioRecorder> makeRecorder() {
    return SystemAudioRecorder::make(kPath, logger, writers, loop.background(), incidents);
  }

  // Builds the recorder and its stream and forgets the construction calls.
  void record() {
    recorder = makeRecorder();
    // The last argument makes the recorder the stream's delegate, the path by which failWith
    // reaches it. Buffers take a separate path, opened by the output registration below.
    stream = std::make_shared<FakeStream>(log, FakeStream::Script{}, platform::ContentFilter{},
                                          platform::StreamConfiguration{}, recorder);
    stream->addStreamOutput(recorder, StreamOutputType::audio, recorder->queue());
    // Cleared last, so that tests can compare the whole log with only what buffers, errors and
    // finish have caused.
    log.clear();
  }

  // The value is a time in units of 1/44100 second: 132300 is 3 seconds and is logged as
  // "132300/44100". It needs record() first, as the stream is null until then.
  void deliver(std::int64_t value, bool dataReady = true, StreamOutputType type = StreamOutputType::audio) {
    stream->deliver(FakeStream::audioBuffer(value, dataReady), type);
  }

  // Runs finish on the main thread: the failure's message, or nothing.
  std::optional<std::string> finish() {
    // Only a CaptureError becomes a message. An error of another type escapes and fails the test,
    // so finish must wrap what the writer throws.
    try {
      loop.run(recorder->finish());
      return std::nullopt;
    } catch (const CaptureError& error) {
      // EXPECT rather than ASSERT, because ASSERT returns without a value and this method has one
      // to return.
      EXPECT_TRUE(std::holds_alternative<CaptureError::WriteFailed>(error.which()));
      return error.message();
    }
  }

  fakes::TestLoop loop;
  // Declared before the members built on it, because members are initialised in this order and
  // destroyed in reverse.
  fakes::CallLog log;
  std::shared_ptr<fakes::RecordingLogSink> logSink = std::make_shared<fakes::RecordingLogSink>(log);
  platform::Logger logger{logSink, "org.tolvar.test", "audioCapture"};
  // Warnings land in the shared log with a prefix, so an unexpected one breaks each test that
  // compares the full log.
  std::shared_ptr<CaptureIncidents> incidents = std::make_shared<CaptureIncidents>(
      logger, [this](const std::string& line) { log.record("warning " + line); }, loop.background());
  // Its script and error fields must be set before the recorder is made, since the writer and its
  // input are created during construction.
  fakes::FakeAssetWriterFactory writers{log};
  std::shared_ptr<SystemAudioRecorder> recorder;
  std::shared_ptr<FakeStream> stream;
};

TEST_F(SystemAudioRecorderTest, ConstructionPreparesAnM4aWriterWithOneRealTimeAacInputWithoutStartingIt) {
  recorder = makeRecorder();

  // The exact list is also the proof that nothing was started: a "writer.startWriting" at the end
  // would fail the match.
  EXPECT_THAT(log.calls(), ElementsAre("writer.make " + kPath, "input.make", "input.realTime true",
                                       "writer.canAddInput", "writer.addInput"));
  EXPECT_EQ(writers.lastFileType(), platform::AssetFileType::appleM4A);
  const auto input = writers.lastInput();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->settings(), (platform::AudioOutputSettings{platform::kAudioFormatMPEG4AAC, 1, 44100, 128000}));
}

TEST_F(SystemAudioRecorderTest, WriterThatCannotBeCreatedFailsConstructionWithItsOwnError) {
  writers.makeError = PlatformError("ffmpeg", 2, "Cannot create " + kPath + ": No such file or directory");

  try {
    makeRecorder();
    // By default FAIL records the failure and returns without throwing, so the catch below cannot
    // swallow it.
    FAIL() << "construction succeeded";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.localizedDescription(), "Cannot create " + kPath + ": No such file or directory");
  }
  // No "input.make" follows, so construction stops at the writer that could not be created.
  EXPECT_THAT(log.calls(), ElementsAre("writer.make " + kPath));
}

TEST_F(SystemAudioRecorderTest, WriterThatRefusesTheInputFailsConstruction) {
  writers.writerScript.canAddInput = false;

  try {
    makeRecorder();
    FAIL() << "construction succeeded";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error.message(), "Cannot add audio input to writer");
  }
  // The refusal is the last call, which shows that addInput was not tried after it.
  EXPECT_EQ(log.calls().back(), "writer.canAddInput");
  EXPECT_EQ(writers.lastWriter(), nullptr) << "the refused writer is not kept anywhere";
}

TEST_F(SystemAudioRecorderTest, FirstBufferStartsTheWriterWithTheSessionAtItsOwnTime) {
  record();
  // The buffers start at 3 seconds and lie 441 units, or 10 ms, apart. The session must open at
  // 132300 and not at zero, or the file's timeline would not begin with its first sound.
  deliver(132300);
  deliver(132741);
  deliver(133182);

  EXPECT_EQ(finish(), std::nullopt);
  EXPECT_THAT(log.calls(),
              ElementsAre("writer.startWriting", "writer.startSession 132300/44100", "input.append 132300/44100",
                          "input.append 132741/44100", "input.append 133182/44100", "input.markAsFinished",
                          "writer.finish"));
}

TEST_F(SystemAudioRecorderTest, BuffersOfAnotherTypeOrNotReadyNeitherStartTheWriterNorGetWritten) {
  record();
  // The unusable buffers come first on purpose. Had either started the writer, the session would
  // open at 10 or 20 instead of 30.
  deliver(10, true, StreamOutputType::screen);
  deliver(20, false);
  deliver(30);
  deliver(40, false);
  deliver(50, true, StreamOutputType::screen);
  deliver(60);

  EXPECT_EQ(finish(), std::nullopt);
  EXPECT_THAT(log.calls(), ElementsAre("writer.startWriting", "writer.startSession 30/44100", "input.append 30/44100",
                                       "input.append 60/44100", "input.markAsFinished", "writer.finish"));
}

TEST_F(SystemAudioRecorderTest, FinishWithoutAudioLeavesTheWriterUntouchedEveryTime) {
  record();
  deliver(10, true, StreamOutputType::screen);
  deliver(20, false);

  EXPECT_EQ(finish(), std::nullopt);
  EXPECT_EQ(finish(), std::nullopt);
  // The writer was never started, so there is nothing to close: neither markAsFinished nor finish
  // may be called on it, even by a second finish.
  EXPECT_THAT(log.calls(), IsEmpty());
}

TEST_F(SystemAudioRecorderTest, BuffersTheInputCannotTakeAreDroppedAndTheFileIsStillFinalised) {
  // The first buffer still starts the writer and sets the session time to 100. Only the appends
  // are missing from the log, and closing goes on as usual.
  writers.inputReady = false;
  record();
  deliver(100);
  deliver(541);

  EXPECT_EQ(finish(), std::nullopt);
  EXPECT_THAT(log.calls(), ElementsAre("writer.startWriting", "writer.startSession 100/44100",
                                       "input.markAsFinished", "writer.finish"));
}

TEST_F(SystemAudioRecorderTest, FinishWaitsForEveryBufferDeliveredBeforeIt) {
  record();
  std::vector<std::string> expected{"writer.startWriting", "writer.startSession 0/44100"};
  // The times run from 0 to 441 * 299 = 131859. Finish is called with no pause after the last
  // buffer, so a finish that overtook the queue would leave appends out of the log.
  for (int i = 0; i < 300; ++i) {
    deliver(441 * i);
    expected.push_back("input.append " + std::to_string(441 * i) + "/44100");
  }
  expected.insert(expected.end(), {"input.markAsFinished", "writer.finish"});

  EXPECT_EQ(finish(), std::nullopt);
  EXPECT_EQ(log.calls(), expected);
}

// A writer held up by a slow disk hears of the stop at once, not after the
// buffers waiting for it, so that it can spare the stop some of its writes.
TEST_F(SystemAudioRecorderTest, FinishTellsTheWriterAtOnceWhileItIsStillWritingAnEarlierBuffer) {
  record();
  const auto writer = writers.lastWriter();
  const auto input = writers.lastInput();
  ASSERT_TRUE(writer && input);
  // Makes the first append block on the background thread, which keeps the second buffer waiting
  // in the queue behind it.
  input->holdAppends();
  deliver(100);
  deliver(541);
  // Without this wait, finish could be called before the first append has begun, and the test
  // would not cover a write in progress.
  loop.serveUntil([&] { return input->appendsBegun() == 1; });

  // Spawned rather than run, because finish cannot complete while the append is held and the
  // release below would never be reached.
  auto finished = loop.spawn(recorder->finish());
  loop.serveUntil([&] { return writer->preparedToFinish() == 1; });
  EXPECT_EQ(input->appendsBegun(), 1u) << "the writer was told only once the buffers were written";
  input->release();
  // Polls with a zero timeout so that the loop is served in the meantime. Calling get at once
  // would block the very thread that serves it.
  loop.serveUntil([&] { return finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });

  // The future is ready by now; get rethrows an error from finish, if there was one.
  finished.get();
  EXPECT_THAT(log.calls(), ElementsAre("writer.startWriting", "writer.startSession 100/44100", "input.append 100/44100",
                                       "input.append 541/44100", "input.markAsFinished", "writer.finish"));
}

TEST_F(SystemAudioRecorderTest, AfterFinishingLaterBuffersAreDroppedAndFinishDoesNothingMore) {
  record();
  deliver(100);
  ASSERT_EQ(finish(), std::nullopt);
  // This buffer must leave no trace, and the second finish must not close the writer again: each
  // closing call appears once.
  deliver(541);

  EXPECT_EQ(finish(), std::nullopt);
  EXPECT_THAT(log.calls(), ElementsAre("writer.startWriting", "writer.startSession 100/44100",
                                       "input.append 100/44100", "input.markAsFinished", "writer.finish"));
}

TEST_F(SystemAudioRecorderTest, WriterThatFailsWhileFinishingFailsFinishWithItsLocalizedDescription) {
  writers.writerScript.finishError = PlatformError("ffmpeg", 28, "Cannot write " + kPath + ": No space left on device");
  record();
  deliver(100);

  // The message is the writer's description alone, without domain and code, unlike the text
  // reported for stream errors.
  EXPECT_EQ(finish(), "Cannot write " + kPath + ": No space left on device");
}

// A writer may refuse to start with or without an error of its own. In the second case the
// recorder reports a fixed text instead.
struct RefusedStartCase {
  const char* name;
  std::optional<PlatformError> writerError;
  std::string reported;
};

class RefusedStart : public SystemAudioRecorderTest, public testing::WithParamInterface<RefusedStartCase> {};

TEST_P(RefusedStart, IsNeverRetriedAndEveryFinishReportsIt) {
  writers.writerScript.refuseStart = true;
  writers.writerScript.startError = GetParam().writerError;
  record();
  // Three buffers but a single "writer.startWriting": the refusal is remembered, and a writer that
  // never started is not closed either.
  deliver(100);
  deliver(541);
  deliver(982);

  EXPECT_EQ(finish(), GetParam().reported);
  EXPECT_EQ(finish(), GetParam().reported);
  EXPECT_THAT(log.calls(), ElementsAre("writer.startWriting"));
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    WithAndWithoutWriterError, RefusedStart,
    testing::Values(RefusedStartCase{"writerHasAnError",
                                     PlatformError("ffmpeg", 13, "Cannot open " + kPath + ": Permission denied"),
                                     "Cannot open " + kPath + ": Permission denied"},
                    RefusedStartCase{"writerHasNoError", std::nullopt, "Failed to start writer"}),
    [](const testing::TestParamInfo<RefusedStartCase>& testCase) { return std::string(testCase.param.name); });

// The two errors differ in domain, code and text, so a report shows which of them it came from.
const PlatformError kServerGone("pulse.stream", 6, "Connection terminated");
const PlatformError kServerRestarted("pulse.context", 15, "Connection refused");

TEST_F(SystemAudioRecorderTest, StreamErrorBeforeAnyBufferFailsFinishWithItsFullDescriptionAndLogsTheShortOne) {
  record();
  // The delegate may be told on any thread.
  std::thread([&] { stream->failWith(kServerGone); }).join();
  // Dropped because the stream has already failed; otherwise "writer.startWriting" would be in the
  // log.
  deliver(100);

  EXPECT_EQ(finish(), R"(Error Domain=pulse.stream Code=6 "Connection terminated")");
  EXPECT_EQ(finish(), R"(Error Domain=pulse.stream Code=6 "Connection terminated")");
  // Logged once, when the error arrives, however often finish reports it.
  EXPECT_THAT(log.calls(), ElementsAre("log.error System audio stream error: Connection terminated"));
}

TEST_F(SystemAudioRecorderTest, TheLaterOfTwoStreamErrorsIsReported) {
  record();
  stream->failWith(kServerGone);
  stream->failWith(kServerRestarted);

  // Both errors are logged in order of arrival, but the second replaces the first as the one that
  // finish reports.
  EXPECT_EQ(finish(), R"(Error Domain=pulse.context Code=15 "Connection refused")");
  EXPECT_THAT(log.calls(), ElementsAre("log.error System audio stream error: Connection terminated",
                                       "log.error System audio stream error: Connection refused"));
}

TEST_F(SystemAudioRecorderTest, StreamErrorAfterAudioKeepsWhatWasRecordedInAFinalisedFileAndStillFails) {
  record();
  deliver(100);
  deliver(541);
  stream->failWith(kServerGone);
  // Comes after the error, so it is not appended, while the buffers at 100 and 541 stay in the
  // file.
  deliver(982);

  EXPECT_EQ(finish(), R"(Error Domain=pulse.stream Code=6 "Connection terminated")");
  // The second finish repeats the error without closing the file twice.
  EXPECT_EQ(finish(), R"(Error Domain=pulse.stream Code=6 "Connection terminated")");
  EXPECT_THAT(log.calls(),
              ElementsAre("writer.startWriting", "writer.startSession 100/44100", "input.append 100/44100",
                          "input.append 541/44100", "log.error System audio stream error: Connection terminated",
                          "input.markAsFinished", "writer.finish"));
}

}  // namespace
}  // namespace tolvar
