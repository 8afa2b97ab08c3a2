/*
 * Pins down the exact lines, exit status and files of sessions without a log file, from rejected
 * options through failed starts to complete recordings. Most cases are table rows: a row's
 * arguments are expanded for the current test directory, the session runs in a child process, and
 * its output is compared after the exit. Rejected options and failed starts are reported on
 * standard output, whereas a run error goes to standard error. A control file seeded before every
 * test shows whether a failing session wrote to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "SessionFixture.h"
#include "platform/PlatformError.h"

namespace tolvar::sessiontests {
namespace {

using Lines = std::vector<std::string>;

// Compares whole lines, so a call with a different path or extra text does not count as a match.
bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SessionLinesTest : public SessionFixture {
 protected:
  // The seed is deliberately not JSON, so anything a session writes there differs from it, and
  // controlDocument() gives null until a session has replaced it.
  void SetUp() override { std::ofstream(controlPath) << "previous"; }

  // The control file as it was before the session.
  bool controlFileUntouched() const { return readFile(controlPath) == "previous"; }
};

// --- The driver's own checks: one line, status 1, nothing started. ---

struct CheckCase {
  const char* name;
  // Placeholders stay unexpanded in the table, because rows are built before any test has its
  // temporary directory; the test body expands them.
  std::vector<std::string> arguments;
  std::string line;
};

class RecordingOptionsCheckTest : public SessionLinesTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(RecordingOptionsCheckTest, PrintsItsLineAndEndsWithStatusOne) {
  auto session = startSession(expand(GetParam().arguments));

  EXPECT_EQ(session->waitForExit(), 1);
  EXPECT_EQ(session->output(), GetParam().line + "\n");
  EXPECT_EQ(session->errors(), "");
  EXPECT_TRUE(controlFileUntouched());
  // The options are checked before the output directory is created, so a rejected command line
  // leaves nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(outputDir));
  EXPECT_EQ(calls(), Lines{});
}

const std::string kOutputDirRequired = "Error: --output-dir is required when recording";
const std::string kCaptureRequired = "Error: at least one of --system-audio or --mic is required";

// A missing, empty or blank output directory gives the same line, and a no-break space counts as
// blank. The last row lacks both an output directory and a capture, yet only the first is
// reported, which fixes the order of the two checks.
INSTANTIATE_TEST_SUITE_P(
    Rows, RecordingOptionsCheckTest,
    ::testing::Values(
        CheckCase{"NoArguments", {}, kOutputDirRequired},
        CheckCase{"BlankOutputDir",
                  {"--output-dir", " \n\t\u00A0", "--system-audio", "--control-file", "{control}"},
                  kOutputDirRequired},
        CheckCase{"EmptyOutputDir", {"--output-dir=", "--mic"}, kOutputDirRequired},
        CheckCase{"NoCaptureChosen", {"--output-dir", "{rec}", "--control-file", "{control}"}, kCaptureRequired},
        CheckCase{"NeitherOnlyReportsTheOutputDir", {"--base-name", "call", "--mic-device-id", "x"},
                  kOutputDirRequired}),
    [](const auto& testCase) { return testCase.param.name; });

// --- A failed start: one line, status 1, control file untouched. ---

struct StartFailureCase {
  const char* name;
  // Appended after expansion, so these reach the session exactly as written, blanks included, and
  // placeholders would not be replaced here.
  std::vector<std::string> captureArguments;
  // Runs in the child before the session starts, so it changes the fakes that this session alone
  // uses.
  std::function<void(fakes::FakeCapturePlatform&)> script;
  std::string line;
};

class StartFailureTest : public SessionLinesTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureTest, PrintsTheErrorAndEndsWithStatusOne) {
  auto arguments = expand({"--output-dir", "{rec}", "--control-file", "{control}"});
  arguments.insert(arguments.end(), GetParam().captureArguments.begin(), GetParam().captureArguments.end());

  auto session = startSession(arguments, {.fakes = GetParam().script});

  EXPECT_EQ(session->waitForExit(), 1);
  EXPECT_EQ(session->output(), GetParam().line + "\n");
  EXPECT_EQ(session->errors(), "");
  EXPECT_TRUE(controlFileUntouched());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StartFailureTest,
    ::testing::Values(
        StartFailureCase{"NoDisplays",
                         {"--system-audio", "--mic"},
                         [](fakes::FakeCapturePlatform& fakes) { fakes.screenCapture->displays.clear(); },
                         "Error starting capture: No displays available (needed for ScreenCaptureKit audio)"},
        StartFailureCase{"SoundServerUnreachable",
                         {"--system-audio"},
                         [](fakes::FakeCapturePlatform& fakes) {
                           // Only the message shows up in the expected line, behind the "Error
                           // starting capture: " prefix; the domain "pulse" and the code 6 are not
                           // printed.
                           fakes.screenCapture->contentError = platform::PlatformError(
                               "pulse", 6, "Cannot connect to the sound server: Connection refused");
                         },
                         "Error starting capture: Cannot connect to the sound server: Connection refused"},
        StartFailureCase{"NoMicrophone",
                         {"--mic"},
                         [](fakes::FakeCapturePlatform& fakes) {
                           // A default-constructed format on the input node is what leads the
                           // start to report that there is no input device.
                           fakes.audioEngines->engineScript.node.format = platform::AudioFormat{};
                         },
                         "Error starting capture: No audio input device available for microphone capture"},
        StartFailureCase{"UnknownDevice",
                         {"--mic", "--mic-device-id", " usb "},
                         [](fakes::FakeCapturePlatform& fakes) {
                           // The only device is "desk", so the lookup for " usb " fails; the
                           // expected line names it as "usb", without the surrounding blanks.
                           fakes.audioHardware->devices = {{.id = 7, .uid = "desk"}};
                         },
                         "Error starting capture: Requested microphone device was not found: usb"}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(SessionLinesTest, AMicrophoneFailureAfterSystemAudioStartedStopsTheRunningStream) {
  auto session = startSession(expand({"--output-dir", "{rec}", "--system-audio", "--mic"}),
                              {.fakes = [](fakes::FakeCapturePlatform& fakes) {
                                 fakes.audioEngines->engineScript.node.format = platform::AudioFormat{};
                               }});

  EXPECT_EQ(session->waitForExit(), 1);
  EXPECT_EQ(session->output(), "Error starting capture: No audio input device available for microphone capture\n");
  const Lines made = calls();
  // Marks the point where the microphone's format was asked for and found unusable. The next
  // search begins there, so a stream.stop recorded earlier would not satisfy the test; the stop
  // has to follow the microphone's failure.
  const auto micFailed = std::find(made.begin(), made.end(), "node.outputFormat 0");
  ASSERT_NE(micFailed, made.end());
  EXPECT_NE(std::find(micFailed, made.end(), "stream.stop"), made.end());
}

TEST_F(SessionLinesTest, AnOutputDirectoryThatCannotBeCreatedIsARunError) {
  // A regular file stands where a parent directory is needed, so creating "{dir}/file/rec" fails
  // with "Not a directory". Unlike a failed start, this error is expected on standard error and
  // without the "Error starting capture: " prefix.
  std::ofstream(path("file")) << "in the way";

  auto session = startSession(expand({"--output-dir", "{dir}/file/rec", "--mic", "--control-file", "{control}"}));

  EXPECT_EQ(session->waitForExit(), 1);
  EXPECT_EQ(session->output(), "");
  EXPECT_EQ(session->errors(), expandText("Error: Cannot create output directory \"{dir}/file/rec\": Not a directory\n"));
  EXPECT_TRUE(controlFileUntouched());
}

// --- A recording from start to stop. ---

struct RecordingCase {
  const char* name;
  std::vector<std::string> arguments;
  // Every line, with "{duration}" standing for the final duration line.
  std::vector<std::string> lines;
  // Calls the service must have made with the derived paths.
  std::vector<std::string> calls;
};

class RecordingLinesTest : public SessionLinesTest, public ::testing::WithParamInterface<RecordingCase> {};

TEST_P(RecordingLinesTest, AnnouncesTheRecordingAndReportsItsDurationAndFiles) {
  auto session = startSession(expand(GetParam().arguments), {.onReading = [](std::int64_t second, auto&) {
                                                                // Raised in the child from the clock callback, so
                                                                // the session gets a real interrupt once recording
                                                                // is under way and is expected to end with status 0.
                                                                if (second == 1) std::raise(SIGINT);
                                                              }});

  ASSERT_EQ(session->waitForExit(), 0) << session->errors();
  EXPECT_EQ(session->errors(), "");
  const Lines printed = splitLines(session->output());
  // "{duration}" passes through expand unchanged, since it is not one of the placeholders known
  // there, and the loop below recognises it.
  const Lines expected = expand(GetParam().lines);
  // Must stop the test on a mismatch, because the loop indexes both lists with the same counter.
  ASSERT_EQ(printed.size(), expected.size()) << session->output();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != "{duration}") {
      EXPECT_EQ(printed[i], expected[i]);
      continue;
    }
    std::smatch duration;
    // The number of seconds is not fixed by the table; it is captured here and must equal
    // durationSec in the control file. A row with "{duration}" therefore needs --control-file, or
    // the seeded text would be read instead.
    ASSERT_TRUE(std::regex_match(printed[i], duration, std::regex(R"(Recording stopped\. Duration: (\d+)s)")))
        << printed[i];
    EXPECT_EQ(controlDocument()["durationSec"], std::stoll(duration[1]));
  }
  const Lines made = calls();
  // Checks presence only, not order or number, so a row may list just the calls that show its
  // derived paths.
  for (const auto& call : expand(GetParam().calls)) EXPECT_TRUE(contains(made, call)) << call;
}

// The rows fix how paths and the start line are derived. Blanks around the output directory are
// dropped, but a trailing separator stays: "{rec}/" gives "{rec}//recording-mic.wav". An empty
// base name is used as it is, giving "-mic.wav", while leaving the option out gives "recording". A
// device id is echoed with its blanks even when mic=false, as in "micDeviceId= desk ", but a blank
// one is left out of the line.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, RecordingLinesTest,
    ::testing::Values(
        RecordingCase{"BothCaptures",
                      {"--output-dir", "{rec}", "--base-name", "call", "--system-audio", "--mic", "--control-file",
                       "{control}"},
                      {"Recording started (system=true mic=true)", "Press Ctrl+C to stop...", "",
                       "Stopping capture...", "{duration}", "System audio: {rec}/call-system.m4a",
                       "Mic audio: {rec}/call-mic.wav"},
                      {"writer.make {rec}/call-system.m4a", "file.open {rec}/call-mic.wav"}},
        RecordingCase{"OutputDirTrimmedControlPathNot",
                      {"--output-dir", " \t{rec}\n", "--system-audio", "--control-file", "{control}"},
                      {"Recording started (system=true mic=false)", "Press Ctrl+C to stop...", "",
                       "Stopping capture...", "{duration}", "System audio: {rec}/recording-system.m4a"},
                      {"writer.make {rec}/recording-system.m4a"}},
        RecordingCase{"TrailingSeparatorDoubled",
                      {"--output-dir", "{rec}/", "--mic", "--control-file", "{control}"},
                      {"Recording started (system=false mic=true)", "Press Ctrl+C to stop...", "",
                       "Stopping capture...", "{duration}", "Mic audio: {rec}//recording-mic.wav"},
                      {"file.open {rec}//recording-mic.wav"}},
        RecordingCase{"IntermediateDirectoriesAndEmptyBaseName",
                      {"--output-dir", "{rec}/a/b", "--base-name=", "--mic", "--control-file", "{control}"},
                      {"Recording started (system=false mic=true)", "Press Ctrl+C to stop...", "",
                       "Stopping capture...", "{duration}", "Mic audio: {rec}/a/b/-mic.wav"},
                      {"file.open {rec}/a/b/-mic.wav"}},
        RecordingCase{"DeviceIdEchoedUntrimmed",
                      {"--output-dir", "{rec}", "--system-audio", "--mic-device-id", " desk ", "--control-file",
                       "{control}"},
                      {"Recording started (system=true mic=false, micDeviceId= desk )", "Press Ctrl+C to stop...",
                       "", "Stopping capture...", "{duration}", "System audio: {rec}/recording-system.m4a"},
                      {}},
        RecordingCase{"BlankDeviceIdNotEchoed",
                      {"--output-dir", "{rec}", "--system-audio", "--mic-device-id", " \t", "--control-file",
                       "{control}"},
                      {"Recording started (system=true mic=false)", "Press Ctrl+C to stop...", "",
                       "Stopping capture...", "{duration}", "System audio: {rec}/recording-system.m4a"},
                      {}}),
    [](const auto& testCase) { return testCase.param.name; });

}  // namespace
}  // namespace tolvar::sessiontests
