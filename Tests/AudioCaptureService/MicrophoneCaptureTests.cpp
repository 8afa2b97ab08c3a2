/*
 * Follows a microphone capture through the service on fakes, from the requested device id to the
 * closed file. A start trims the id, binds the device if there is one, reads and checks the
 * input's format, and only then replaces the file, which is made on the writer's queue while the
 * engine starts. The tap's buffers go through that queue to the file. A stop ends the engine,
 * removes the tap and finishes the file. The tests read this order from the shared call log, and
 * use a held call or a scripted error to stop the sequence at a chosen point.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include "MicrophoneServiceFixture.h"
#include "fakes/CallOrder.h"

namespace tolvar::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;

using FakeNode = fakes::FakeAudioInputNode::Script;

class MicrophoneCapture : public MicrophoneServiceFixture {};

// The default input: every id that trims to nothing leaves the engine's input
// alone, looks up no device and logs no id.
class MicrophoneWithoutDeviceId : public MicrophoneServiceFixture,
                                  public ::testing::WithParamInterface<std::optional<std::string>> {};

// The file is made on the writer's queue while the engine starts, so its
// place among the engine's calls is not fixed.
TEST_P(MicrophoneWithoutDeviceId, RecordsTheDefaultInputInThePlatformsOrder) {
  startMicrophone(GetParam());

  EXPECT_THAT(fakes::without(calls(), "file.open " + micPath),
              ElementsAre("engine.make", "node.outputFormat 0", "node.removeTap 0", "node.installTap 0 1024",
                          "engine.prepare", "engine.start", "log.info Microphone capture started → " + micPath,
                          "log.info Audio capture started (system=false mic=true)"));
  // The window opens at the format read, because the file is made in that format, and closes at
  // the line that reports the capture as started.
  EXPECT_THAT(fakes::between(calls(), "node.outputFormat 0", "log.info Microphone capture started → " + micPath),
              Contains("file.open " + micPath));
  EXPECT_TRUE(service->isRecording());
}

// The last row holds blanks outside ASCII, which take two or three bytes each in UTF-8. A trim
// that tests single bytes for ASCII white space would leave them and look for a device with that
// id.
INSTANTIATE_TEST_SUITE_P(AbsentEmptyOrBlank, MicrophoneWithoutDeviceId,
                         ::testing::Values(std::nullopt, std::string(), std::string(" \t\r\n "),
                                           // no-break space, ideographic space, line separator
                                           std::string("\u00A0\u3000\u2028")));

// The id is wrapped in ASCII blanks and an ideographic space; the lookup and the log line both use
// the trimmed form.
TEST_F(MicrophoneCapture, SelectsTheTrimmedDeviceBeforeReadingTheFormat) {
  fakes.audioHardware->devices = {{3, "desk_mic"}, {4, "cafe_mic"}};

  startMicrophone(" \n\tcafe_mic \u3000\r\n");

  // The device is bound before node.outputFormat, so the format that is read belongs to that
  // device and not to the default input. The 8 in hardware.readDevices is the size of the list in
  // bytes: two device numbers of four bytes each.
  EXPECT_THAT(fakes::without(calls(), "file.open " + micPath),
              ElementsAre("engine.make", "node.audioUnit", "hardware.devicesDataSize", "hardware.readDevices 8",
                          "hardware.deviceUID 3", "hardware.deviceUID 4", "unit.setCurrentDevice 4",
                          "log.info Using requested microphone device id cafe_mic", "node.outputFormat 0",
                          "node.removeTap 0", "node.installTap 0 1024", "engine.prepare", "engine.start",
                          "log.info Microphone capture started → " + micPath,
                          "log.info Audio capture started (system=false mic=true)"));
  EXPECT_THAT(fakes::between(calls(), "node.outputFormat 0", "log.info Microphone capture started → " + micPath),
              Contains("file.open " + micPath));
}

// File and tap must share one format, since the file appends buffers as they are and refuses any
// in another format. A 16-bit stereo input shows that the format is taken over and not replaced by
// a fixed one.
TEST_F(MicrophoneCapture, OpensTheFileAndTapsAtTheInputsOwnFormat) {
  const platform::AudioFormat cafeMic{44100, 2, platform::SampleFormat::int16};
  fakes.audioEngines->engineScript.node.format = cafeMic;

  startMicrophone();

  const auto file = fakes.audioEngines->lastFile();
  const auto engine = fakes.audioEngines->lastEngine();
  ASSERT_TRUE(file && engine);
  EXPECT_EQ(file->settings(), cafeMic);
  EXPECT_EQ(engine->inputNode().tapFormat(), cafeMic);
}

TEST_F(MicrophoneCapture, LogsThePathExactlyAsPassed) {
  // The "." and the double space would be lost if the path were normalized or tidied before
  // logging.
  micPath = (directory / "." / "Café meeting  -mic.wav").string();

  startMicrophone();

  EXPECT_TRUE(called("log.info Microphone capture started → " + micPath));
}

// The defaults describe a start on the default input with a working node, so a row names just what
// makes it fail.
struct FailedStartCase {
  const char* name;
  std::optional<std::string> deviceUID = std::nullopt;
  FakeNode node = {};
  std::string message = {};
  // Written before the failure; nothing else is.
  std::vector<std::string> logged = {};
};

// Failures before the file is opened: the error reaches the caller, and
// nothing is stored, opened or started.
class MicrophoneFailingBeforeTheFile : public MicrophoneServiceFixture,
                                       public ::testing::WithParamInterface<FailedStartCase> {};

// The file on disk stands for an earlier recording. It must survive a start that fails these
// checks, so removing it has to wait until they have passed.
TEST_P(MicrophoneFailingBeforeTheFile, LeavesAnExistingFileAlone) {
  const auto& param = GetParam();
  fakes.audioHardware->devices = {{3, "desk_mic"}};
  fakes.audioEngines->engineScript.node = param.node;
  writeExistingFile("an earlier recording");

  EXPECT_EQ(startFailureMessage(param.deviceUID), param.message);

  EXPECT_EQ(fileContents(), "an earlier recording");
  EXPECT_FALSE(called("file.open " + micPath));
  EXPECT_FALSE(called("engine.start"));
  EXPECT_TRUE(called("engine.release")) << "the new engine is discarded";
  EXPECT_FALSE(service->isRecording());
  std::vector<std::string> logged;
  // Picks out the log lines alone, to show that a failed start reports nothing as started. Just
  // one row expects a line: there the device was bound, and logged, before its format was refused.
  for (const auto& call : calls()) {
    if (call.starts_with("log.")) logged.push_back(call);
  }
  EXPECT_EQ(logged, param.logged);
}

const std::string kMicUnavailable = "No audio input device available for microphone capture";
constexpr auto kFloat = platform::SampleFormat::float32;

// NaN compares false with every number, so a check for a rate of zero or less would let it
// through; the rate has to be tested as greater than zero. The unknown device's message shows the
// id already trimmed. The other named device, desk_mic, is in the list, so those rows get past the
// lookup.
INSTANTIATE_TEST_SUITE_P(
    SelectionAndFormatChecks, MicrophoneFailingBeforeTheFile,
    ::testing::Values(
        FailedStartCase{.name = "unknownDevice",
                        .deviceUID = " usb_mic ",
                        .message = "Requested microphone device was not found: usb_mic"},
        FailedStartCase{.name = "noAudioUnit",
                        .deviceUID = "desk_mic",
                        .node = {.hasAudioUnit = false},
                        .message = kMicUnavailable},
        FailedStartCase{.name = "refusedSelection",
                        .deviceUID = "desk_mic",
                        .node = {.selectionStatus = -10851},
                        .message = "Failed to select microphone device (OSStatus -10851)"},
        FailedStartCase{.name = "noChannels", .node = {.format = {48000, 0, kFloat}}, .message = kMicUnavailable},
        FailedStartCase{.name = "zeroRate", .node = {.format = {0, 1, kFloat}}, .message = kMicUnavailable},
        FailedStartCase{.name = "negativeRate",
                        .node = {.format = {-44100, 2, platform::SampleFormat::int16}},
                        .message = kMicUnavailable},
        FailedStartCase{.name = "rateNotANumber",
                        .node = {.format = {std::numeric_limits<double>::quiet_NaN(), 1, kFloat}},
                        .message = kMicUnavailable},
        FailedStartCase{.name = "selectedDeviceWithoutChannels",
                        .deviceUID = "desk_mic",
                        .node = {.format = {48000, 0, kFloat}},
                        .message = kMicUnavailable,
                        .logged = {"log.info Using requested microphone device id desk_mic"}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(MicrophoneCapture, ReplacesAnExistingFileOnlyAfterTheChecks) {
  writeExistingFile("an earlier recording");

  startMicrophone();

  EXPECT_EQ(fakes.audioEngines->pathExistedAtOpen(), false) << "the old file was removed before the open";
  // The fake file puts nothing at the path, so the earlier recording's absence is not hidden by a
  // new file.
  EXPECT_EQ(fileContents(), std::nullopt);
}

// The open runs on the writer's queue, beside the engine's start, yet its error has to come out of
// the start itself, as the platform's own error with its text unchanged.
TEST_F(MicrophoneCapture, AFileThatCannotBeOpenedFailsWithThePlatformError) {
  fakes.audioEngines->openError = platform::PlatformError("sndfile", 2, "Cannot create /x/meeting-mic.wav: denied");
  writeExistingFile("an earlier recording");

  try {
    startMicrophone();
    FAIL() << "the start succeeded";
  } catch (const platform::PlatformError& error) {
    EXPECT_STREQ(error.what(), "Cannot create /x/meeting-mic.wav: denied");
  }
  EXPECT_EQ(fileContents(), std::nullopt) << "the earlier file is already gone";
  // The engine that started meanwhile is stopped, its tap removed, and let go
  // (the open runs beside the engine's start, before or after it).
  EXPECT_THAT(fakes::between(fakes::without(calls(), "file.open " + micPath), "engine.start", "engine.release"),
              ElementsAre("engine.stop", "node.removeTap 0"));
  // Null here means that neither the service nor the tap still holds the engine.
  const auto engine = fakes.audioEngines->lastEngine();
  EXPECT_EQ(engine, nullptr) << "no engine is kept";
  EXPECT_FALSE(service->isRecording());
  EXPECT_FALSE(called("log.info Microphone capture started → " + micPath));
}

// The reverse of a failed open: the file is made, the engine fails. The earlier recording is
// already gone by then, and the new file stays with the service, where a later discard can finish
// it.
TEST_F(MicrophoneCapture, AnEngineThatCannotStartLeavesTheNewFileStored) {
  fakes.audioEngines->engineScript.startError =
      platform::PlatformError("pulse.stream", 5, "Cannot record from the microphone: No such entity");
  writeExistingFile("an earlier recording");

  try {
    startMicrophone();
    FAIL() << "the start succeeded";
  } catch (const platform::PlatformError& error) {
    EXPECT_STREQ(error.what(), "Cannot record from the microphone: No such entity");
  }

  EXPECT_EQ(fakes.audioEngines->pathExistedAtOpen(), false);
  EXPECT_TRUE(called("engine.release")) << "the engine that failed is not kept";
  ASSERT_NE(fakes.audioEngines->lastFile(), nullptr) << "micFile keeps the new file";
  EXPECT_FALSE(service->isRecording());
  // Until this point the service is what keeps the file alive; the null afterwards shows that
  // nothing else held on to it.
  service.reset();
  EXPECT_EQ(fakes.audioEngines->lastFile(), nullptr) << "the service was its last owner";
}

// A disk slow to make the file holds up neither the engine's start nor its
// audio: the pieces wait for the file, and then go to it together.
TEST_F(MicrophoneCapture, TheEngineStartsWhileTheFileIsMadeAndItsFirstPiecesWaitForIt) {
  // Blocks the writer's queue inside the open, so whatever happens before release() happens
  // without a file.
  fakes.log.hold("file.open " + micPath);
  auto starting = loop.spawn(service->start(false, true, std::nullopt, micPath, std::nullopt));
  // Were the file made first, the engine would wait for the held open.
  loop.serveUntil([&] { return called("engine.start"); });
  const auto engine = fakes.audioEngines->lastEngine();
  ASSERT_NE(engine, nullptr);
  const std::vector<float> first{0.25f, -0.5f}, second{0.75f};
  // deliver() tells whether a tap was there to take the buffer. True therefore means that the tap
  // accepted audio although no file exists yet.
  EXPECT_TRUE(engine->inputNode().deliver(floatBuffer(first)));
  EXPECT_TRUE(engine->inputNode().deliver(floatBuffer(second)));

  fakes.log.release();
  loop.serveUntil([&] { return starting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  starting.get();
  // The stop finishes the file, so the waiting pieces have been written before the log is checked.
  loop.run(service->stop());

  // Two samples and one sample waited together, which makes one write of 3. A separate write of
  // the first piece would show as 2.
  EXPECT_TRUE(called("file.write 3")) << "both pieces in one write";
  EXPECT_FALSE(called("file.write 2"));
}

TEST_F(MicrophoneCapture, TheTapWritesEveryBufferGoesOnAfterAFailedWriteAndTheStopFailsWithItsReason) {
  // Writes are counted from 0, so the second one fails, and with it the 0.75.
  fakes.audioEngines->fileScript.failingWrites = {1};
  startMicrophone();
  const auto engine = fakes.audioEngines->lastEngine();
  const auto file = fakes.audioEngines->lastFile();
  ASSERT_TRUE(engine && file);
  const std::vector<float> first{0.25f, -0.5f}, lost{0.75f}, third{-1.0f, 1.0f, 0.0f};

  // One piece a write: each is delivered once the one before has gone to the file.
  std::size_t delivered = 0;
  for (const auto* samples : {&first, &lost, &third}) {
    EXPECT_TRUE(engine->inputNode().deliver(floatBuffer(*samples)));
    // Pieces that wait together are joined into one write. Without this wait the failing write
    // could take the first or third piece with it.
    loop.serveUntil([&] { return file->writesBegun() == delivered + 1; });
    ++delivered;
  }
  // Told at once, before the stop, as a warning and in the log.
  loop.serveUntil([&] { return called("log.error Mic write error: No space left on device"); });
  EXPECT_TRUE(called("warning Mic write error: No space left on device"));

  // The stop gives the bare reason; the "Mic write error: " prefix belongs to the log line and the
  // warning.
  EXPECT_EQ(stopFailureMessage(), "No space left on device") << "the run must not end as a success";
  std::vector<float> expected{0.25f, -0.5f, -1.0f, 1.0f, 0.0f};
  const auto written = file->contents();
  // Five samples of four bytes, 20 bytes in all. The size is asserted first, so that the
  // comparison below cannot read past the end of what was written.
  ASSERT_EQ(written.size(), expected.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(written.data(), expected.data(), written.size()), 0);
  EXPECT_TRUE(called("file.finish " + micPath)) << "the file is still finished";
  EXPECT_FALSE(called("log.info Audio capture stopped after 0s"));
}

TEST_F(MicrophoneCapture, BuffersArrivingAfterTheServiceIsGoneAreDropped) {
  startMicrophone();
  // The engine's thread may still hold the tap after the service is released.
  const auto engine = fakes.audioEngines->lastEngine();
  ASSERT_NE(engine, nullptr);
  // The test's own reference keeps the engine and its tap alive past the service, so the tap must
  // not depend on the service still being there.
  service.reset();
  const std::vector<float> late{0.5f, 0.5f};

  EXPECT_TRUE(engine->inputNode().deliver(floatBuffer(late))) << "the tap still runs";

  // The late buffer holds two samples and would be logged as this call if it reached the file.
  EXPECT_FALSE(called("file.write 2"));
  EXPECT_EQ(fakes.systemLog->entries().size(), 2u) << "only the two start entries";
}

// The engine stops first, handing the tap its last piece; then the tap goes,
// and the file is finished (synced) and closed.
TEST_F(MicrophoneCapture, StopStopsTheEngineThenRemovesTheTapThenFinishesTheFile) {
  startMicrophone();
  const auto engine = fakes.audioEngines->lastEngine();
  ASSERT_NE(engine, nullptr);
  fakes.log.clear();

  loop.run(service->stop());

  // There is no engine.release in this list because the test still holds the engine. That
  // reference is also what allows a late buffer to be tried below.
  EXPECT_THAT(calls(), ElementsAre("engine.stop", "node.removeTap 0", "file.finish " + micPath,
                                   "file.close " + micPath, "log.info Audio capture stopped after 0s"));
  const std::vector<float> late{0.5f};
  EXPECT_FALSE(engine->inputNode().deliver(floatBuffer(late))) << "no tap is left to call";
}


// `held` must match the whole logged call, while `next` needs just its beginning, since some calls
// go on with a path or a number.
struct HeldCallCase {
  const char* name;
  // Held where it is made, as a sound server slow to answer would hold it.
  std::string held;
  // The call that follows once it returns (its beginning).
  std::string next;
  bool duringStop = false;
  bool systemAudioToo = false;
};

// Every platform call that may wait for the sound server leaves the main
// thread free: while it is held, a handler posted there runs.
class MainThreadWhileACallWaits : public MicrophoneServiceFixture,
                                  public ::testing::WithParamInterface<HeldCallCase> {
 protected:
  // Builds the same start for both phases: the held one itself, or the one that must be complete
  // before a held stop.
  asio::awaitable<void> start() {
    return service->start(GetParam().systemAudioToo, true, systemPath, micPath, "desk_mic");
  }

  // `directory` belongs to the base class and so is ready before this member is initialized.
  std::string systemPath = (directory / "meeting-system.m4a").string();
};

TEST_P(MainThreadWhileACallWaits, ServesOtherWorkUntilItReturns) {
  const auto& param = GetParam();
  fakes.audioHardware->devices = {{3, "desk_mic"}};
  // For a call made during the stop, the start runs through first with nothing held, and its
  // entries are cleared so that they cannot be taken for those of the stop.
  if (param.duringStop) {
    loop.run(start());
    fakes.log.clear();
  }
  fakes.log.hold(param.held);
  auto task = loop.spawn(param.duringStop ? service->stop() : start());
  // A held call is logged when it is reached, not when it returns, so from here on it is known to
  // be waiting.
  loop.serveUntil([&] { return called(param.held); });

  // Posted to the main thread while the call is still held. If the call were blocking that thread,
  // the handler could not run and the next line would not get past its wait.
  asio::post(loop.main(), [&] { fakes.log.record("main.served"); });
  loop.serveUntil([&] { return called("main.served"); });
  fakes.log.release();
  loop.serveUntil([&] { return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  task.get();

  std::vector<std::string> order;
  // Keeps the three entries that matter and drops the rest, such as the calls made before the held
  // one.
  for (const auto& call : calls()) {
    if (call == param.held || call == "main.served" || call.starts_with(param.next)) order.push_back(call);
  }
  // The exact match shows that the handler ran during the wait and that the following call came
  // only after release(), and once.
  EXPECT_THAT(order, ElementsAre(param.held, "main.served", StartsWith(param.next)));
  EXPECT_EQ(service->isRecording(), !param.duringStop);
}

// The last row stops the system stream as well. The engine and the stream are then stopped at the
// same time, and waiting for both must leave the main thread as free as waiting for the engine
// alone.
INSTANTIATE_TEST_SUITE_P(
    SoundServerCalls, MainThreadWhileACallWaits,
    ::testing::Values(
        HeldCallCase{.name = "connecting", .held = "node.audioUnit", .next = "hardware.devicesDataSize"},
        HeldCallCase{.name = "sizingTheDeviceList", .held = "hardware.devicesDataSize", .next = "hardware.readDevices"},
        HeldCallCase{.name = "bindingTheDevice",
                     .held = "unit.setCurrentDevice 3",
                     .next = "log.info Using requested microphone device id desk_mic"},
        HeldCallCase{.name = "readingTheFormat", .held = "node.outputFormat 0", .next = "file.open"},
        HeldCallCase{.name = "stoppingTheEngine", .held = "engine.stop", .next = "node.removeTap 0", .duringStop = true},
        HeldCallCase{.name = "stoppingTheEngineWithTheSystemStream",
                     .held = "engine.stop",
                     .next = "node.removeTap 0",
                     .duringStop = true,
                     .systemAudioToo = true}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tolvar::testing
