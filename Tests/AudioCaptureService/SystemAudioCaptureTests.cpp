/*
 * Runs the start of a system-audio recording against fake platform objects and checks what it
 * asked of them, from the display list through the writer to the stream. A test scripts the fakes
 * first, then starts the service on the test loop, and finally reads the shared call log, the last
 * stream or writer made, and the file at `systemPath`. The failure tests together pin the order of
 * the start: the display list comes before the old file is removed, and the recorder is stored
 * before the stream.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "AudioCaptureService/CaptureError.h"
#include "CaptureServiceFixture.h"

namespace tolvar {
namespace {

using platform::Display;
using platform::PlatformError;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

using SystemAudioCaptureTest = CaptureServiceFixture;

// `displays` is in the order the platform lists them; `chosen` is the id the stream's filter must
// end up with.
struct DisplayCase {
  const char* name;
  std::vector<Display> displays;
  std::uint32_t chosen;
};

class DisplayChoice : public CaptureServiceFixture, public testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayChoice, TakesTheSmallestIdComparedUnsigned) {
  fakes.screenCapture->displays = GetParam().displays;

  startSystemAudio();

  const auto stream = fakes.screenCapture->lastStream();
  EXPECT_EQ(stream->filter().display.displayID, GetParam().chosen);
  EXPECT_THAT(stream->filter().excludedWindows, IsEmpty());
}

// Only the 0x80000000 and 5 pair tells the comparisons apart: read as signed, 0x80000000 is
// negative and would beat 5. The case with 0 in the middle shows that 0 counts as an ordinary id
// and not as "none".
INSTANTIATE_TEST_SUITE_P(
    AnyListedOrder, DisplayChoice,
    testing::Values(DisplayCase{"one", {{7}}, 7}, DisplayCase{"ascending", {{1}, {2}, {3}}, 1},
                    DisplayCase{"smallestLast", {{9}, {4}, {2}}, 2},
                    DisplayCase{"smallestInTheMiddle", {{9}, {0}, {4}}, 0},
                    DisplayCase{"topBitSetIsLargerThan5", {{0x80000000U}, {5}}, 5},
                    DisplayCase{"allWithTopBitSet", {{0xFFFFFFFFU}, {0x80000001U}, {0x80000000U}}, 0x80000000U},
                    DisplayCase{"repeatedId", {{3}, {2}, {2}}, 2}),
    [](const testing::TestParamInfo<DisplayCase>& testCase) { return std::string(testCase.param.name); });

TEST_F(SystemAudioCaptureTest, StreamAsksForAudioOnlyAndFeedsTheRecorderAsOutputAndDelegate) {
  startSystemAudio();

  const auto stream = fakes.screenCapture->lastStream();
  const auto& configuration = stream->configuration();
  // A picture size and frame interval are set even though only the audio is wanted.
  EXPECT_EQ(configuration.width, 2U);
  EXPECT_EQ(configuration.height, 2U);
  EXPECT_EQ(configuration.minimumFrameInterval, (platform::MediaTime{1, 1}));
  EXPECT_TRUE(configuration.capturesAudio);
  EXPECT_EQ(configuration.sampleRate, 44100U);
  EXPECT_EQ(configuration.channelCount, 1U);
  ASSERT_TRUE(stream->outputQueue().has_value());

  deliverAudio(2205);
  stream->failWith(PlatformError("pulse.stream", 6, "Connection terminated"));
  // The wait is the check: the error travels from the stream to the log while the loop is served,
  // so it need not be there when failWith returns.
  loop.serveUntil([&] { return recorded("log.error System audio stream error: Connection terminated"); });
}

TEST_F(SystemAudioCaptureTest, NoDisplaysFailsAndLeavesAnExistingFileAlone) {
  fakes.screenCapture->displays.clear();
  fakes::writeFile(systemPath, "last meeting");

  EXPECT_EQ(failedStart(true, false), "No displays available (needed for ScreenCaptureKit audio)");

  EXPECT_EQ(fakes::readFile(systemPath), "last meeting");
  // ElementsAre matches the whole log, so the start ended right after the list arrived, before a
  // writer was made.
  EXPECT_THAT(fakes.log.calls(), ElementsAre("content.get"));
  EXPECT_FALSE(service.isRecording());
  EXPECT_EQ(service.durationSec(), 0);
}

// Caught here as a PlatformError because the type, domain and code must survive, not just the
// message. Another exception type would leave the try block and fail the test.
TEST_F(SystemAudioCaptureTest, ContentRequestErrorReachesTheCallerUnchangedAndNothingElseHappens) {
  fakes.screenCapture->contentError =
      PlatformError("pulse.context", 111, "Cannot connect to the sound server: Connection refused");
  fakes::writeFile(systemPath, "last meeting");

  try {
    startSystemAudio();
    FAIL() << "start succeeded";
  } catch (const PlatformError& error) {
    EXPECT_EQ(error.fullDescription(),
              R"(Error Domain=pulse.context Code=111 "Cannot connect to the sound server: Connection refused")");
  }
  EXPECT_THAT(fakes.log.calls(), ElementsAre("content.get"));
  EXPECT_EQ(fakes::readFile(systemPath), "last meeting");
  EXPECT_EQ(fakes.assetWriters->lastWriter(), nullptr);
}

struct LaterFailureCase {
  const char* name;
  std::function<void(fakes::FakeCapturePlatform&)> script;
  std::string error;
  // Whether the writer, and below it the stream, is still alive after the failed start. The fakes'
  // last object reads as null once nobody holds it.
  bool recorderKept;
  bool streamKept;
};

class LaterFailure : public CaptureServiceFixture, public testing::WithParamInterface<LaterFailureCase> {};

// Unlike a failed display list, these failures come after the old recording is gone, so its
// contents are lost. The failed start does not release what it had already stored.
TEST_P(LaterFailure, RemovesTheOldFileFirstAndLeavesWhatWasStored) {
  GetParam().script(fakes);
  fakes::writeFile(systemPath, "last meeting");

  EXPECT_EQ(failedStart(true, false), GetParam().error);

  EXPECT_FALSE(std::filesystem::exists(systemPath));
  EXPECT_EQ(fakes.assetWriters->lastWriter() != nullptr, GetParam().recorderKept);
  EXPECT_EQ(fakes.screenCapture->lastStream() != nullptr, GetParam().streamKept);
  EXPECT_FALSE(service.isRecording());
  EXPECT_THAT(fakes.log.calls(), testing::Not(Contains(StartsWith("log."))));
}

// The cases follow the order of the start. A writer that refuses its input is released again, a
// stream without its output leaves only the recorder, and a stream that fails to start is already
// stored beside it.
INSTANTIATE_TEST_SUITE_P(
    EachStep, LaterFailure,
    testing::Values(
        LaterFailureCase{"writerCannotBeCreated",
                         [](auto& f) { f.assetWriters->makeError = PlatformError("ffmpeg", 13, "Permission denied"); },
                         "Permission denied", false, false},
        LaterFailureCase{"writerRefusesTheInput",
                         [](auto& f) { f.assetWriters->writerScript.canAddInput = false; },
                         "Cannot add audio input to writer", false, false},
        LaterFailureCase{"outputCannotBeRegistered",
                         [](auto& f) {
                           f.screenCapture->streamScript.addOutputError =
                               PlatformError("pulse.stream", 3, "Stream creation failed");
                         },
                         "Stream creation failed", true, false},
        LaterFailureCase{"captureFailsToStart",
                         [](auto& f) {
                           f.screenCapture->streamScript.startError =
                               PlatformError("pulse.stream", 9, "No such entity");
                         },
                         "No such entity", true, true}),
    [](const testing::TestParamInfo<LaterFailureCase>& testCase) { return std::string(testCase.param.name); });

// The fake writer puts no file at the path, so its absence shows that the old one was deleted.
TEST_F(SystemAudioCaptureTest, ExistingFileAtThePathIsRemoved) {
  fakes::writeFile(systemPath, "last meeting");

  startSystemAudio();

  EXPECT_FALSE(std::filesystem::exists(systemPath));
}

TEST_F(SystemAudioCaptureTest, LogLineShowsThePathExactlyAsPassed) {
  // Normalising the path would drop the "//./", so the doubled separator and the dot reveal any
  // rewriting.
  systemPath = dir.path().string() + "//./meeting-system.m4a";

  startSystemAudio();

  EXPECT_TRUE(recorded("writer.make " + systemPath));
  EXPECT_TRUE(recorded("log.info System audio capture started → " + systemPath));
}

TEST_F(SystemAudioCaptureTest, WaitsForTheDisplayListWithoutHoldingTheMainThread) {
  fakes.screenCapture->deferContent = true;
  // Spawned, not run to its end, because the start cannot finish until the test completes the
  // content request.
  auto started = loop.spawn(service.start(true, false, systemPath, std::nullopt, std::nullopt));
  loop.serveUntil([&] { return recorded("content.get"); });

  bool mainThreadFree = false;
  // This handler gets its turn only if the waiting start has given the main thread back.
  asio::post(loop.main(), [&] { mainThreadFree = true; });
  loop.serveUntil([&] { return mainThreadFree; });
  EXPECT_THAT(fakes.log.calls(), ElementsAre("content.get"));

  // The answer comes from a foreign thread, and the start must still resume and finish on being
  // served by the loop.
  std::thread([&] { fakes.screenCapture->completeContent(); }).join();
  // Polls with a zero timeout, since blocking on the future here would stop the loop from being
  // served.
  loop.serveUntil([&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  started.get();
  EXPECT_TRUE(service.isRecording());
  EXPECT_TRUE(recorded("stream.start"));
}

}  // namespace
}  // namespace tolvar
