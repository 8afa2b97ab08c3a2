/*
 * Runs whole recording sessions on fake platforms and checks how they end: by a signal, by a stop
 * request in the control file, or with an error. The tests steer a session through onReading,
 * which gets 0, 1, 2 and so on, one number for each clock reading, so they act at a chosen fake
 * second and not after real time. These hooks run in the session's own process, so a raise there
 * hits the session and not the test runner. Each test waits for the exit before it compares the
 * printed lines, the control file or the log of platform calls, because only then are these final.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "EntryPoint/Session/SignalHandler.h"
#include "SessionFixture.h"
#include "SignallingScreenCapture.h"
#include "platform/PlatformError.h"

namespace tolvar::sessiontests {
namespace {

using Lines = std::vector<std::string>;
using nlohmann::json;

class SessionStopTest : public SessionFixture {
 protected:
  // Records both sources with a control file, so that a stop has a stream and an engine to end and
  // prints a path line for each of them. expand() fills in the names in braces.
  std::vector<std::string> recordBoth() const {
    return expand({"--output-dir", "{rec}", "--system-audio", "--mic", "--control-file", "{control}"});
  }

  // The duration on the final line; fails the test when that line is missing.
  static std::int64_t reportedDuration(const std::string& output) {
    // Holds iterators into `output`, so that string has to outlive it.
    std::smatch match;
    // The closing newline is part of the pattern: a line cut off in the middle of its write does
    // not count as reported.
    const std::regex line(R"(Recording stopped\. Duration: (\d+)s\n)");
    if (!std::regex_search(output, match, line)) {
      ADD_FAILURE() << "no duration line in:\n" << output;
      // The failure is already recorded here, so a caller's upper bound, which -1 would meet,
      // cannot hide the missing line.
      return -1;
    }
    return std::stoll(match[1]);
  }

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the caller goes on. Earlier content is replaced, not added to.
  void writeControlText(const std::string& text) const { std::ofstream(controlPath) << text; }
};

// --- Signals ---

class StopSignalTest : public SessionStopTest, public ::testing::WithParamInterface<int> {};

// The first signal comes from outside and starts the stop; the later ones are raised by the hook,
// which stays quiet until gStopRequested is set. A session that handled them again would print
// more lines or die with another exit code.
TEST_P(StopSignalTest, StopsCleanlyAndIgnoresFurtherSignalsWhileStopping) {
  auto session = startSession(recordBoth(), {.onReading =
                                                 [](std::int64_t, auto&) {
                                                   // Once stopping has begun, each clock reading
                                                   // (in stop and after) delivers one more signal.
                                                   if (gStopRequested) std::raise(SIGINT);
                                                 },
                                             .pollInterval = std::chrono::milliseconds(5)});
  // The signal may only go out once the session has announced itself; sent earlier, it would test
  // a signal during the start, which SignalDuringStartTest covers.
  session->waitForOutputLine("Press Ctrl+C to stop...");

  session->sendSignal(GetParam());

  ASSERT_EQ(session->waitForExit(), 0) << session->errors();
  const Lines printed = splitLines(session->output());
  // Two lines from the start, a blank one, "Stopping capture...", the duration and one path for
  // each of the two sources make seven. This has to be an ASSERT, as the range below reaches the
  // fourth line.
  ASSERT_EQ(printed.size(), 7u) << session->output();
  EXPECT_EQ(Lines(printed.begin() + 2, printed.begin() + 4), (Lines{"", "Stopping capture..."}));
  const json stopped = controlDocument();
  EXPECT_EQ(stopped["status"], "stopped");
  // The clock moves on at each reading, so the two numbers agree only if the file and the printed
  // line use the same reading.
  EXPECT_EQ(stopped["durationSec"], reportedDuration(session->output()));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& testCase) { return testCase.param == SIGINT ? "SIGINT" : "SIGTERM"; });

// How long after the signal the sound server answers the start.
class SignalDuringStartTest : public SessionStopTest, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

// Also a start that is slow (the signal is abandoned only two seconds on).
TEST_P(SignalDuringStartTest, LetsTheStartFinishAndEndsBeforeAnyWait) {
  // With no pass to notice the signal later, the session has to look at it between the end of the
  // start and the first wait. If it waited first, it would sleep for the whole hour.
  const auto answerAfter = GetParam();
  // A pass would wait an hour: the session can only end in time without one.
  auto session = startSession(
      expand({"--output-dir", "{rec}", "--system-audio", "--control-file", "{control}"}),
      {.onReading = [this](std::int64_t second, auto&) { snapshotControlFile(second); },
       .wrapScreenCapture =
           [answerAfter](auto inner) { return std::make_shared<SignallingScreenCapture>(inner, SIGTERM, answerAfter); },
       .pollInterval = std::chrono::hours(1)});

  ASSERT_EQ(session->waitForExit(), 0) << session->errors();
  EXPECT_EQ(splitLines(session->output()),
            expand(Lines{"Recording started (system=true mic=false)", "Press Ctrl+C to stop...", "",
                         "Stopping capture...", "Recording stopped. Duration: " +
                                                    std::to_string(controlDocument()["durationSec"].get<int>()) + "s",
                         "System audio: {rec}/recording-system.m4a"}));
  // Reading 0 ends the start; reading 1 comes from the stop, when the file
  // holds the first write.
  const json whileStopping = controlSnapshots().at(1);
  EXPECT_EQ(whileStopping["status"], "recording");
  // Reading 0 belongs to the start and this snapshot was taken at reading 1, so the first write
  // reports 0 without reading the clock itself.
  EXPECT_EQ(whileStopping["durationSec"], 0);
  EXPECT_EQ(controlDocument()["status"], "stopped");
}

// With 0 the answer comes inside the content request, on the same thread; with 1200 it comes from
// another thread, while the start is still waiting and the signal is already pending.
INSTANTIATE_TEST_SUITE_P(AnswerDelays, SignalDuringStartTest,
                         ::testing::Values(std::chrono::milliseconds(0), std::chrono::milliseconds(1200)),
                         [](const auto& test) { return "after" + std::to_string(test.param.count()) + "ms"; });

// --- The control file ---

// At reading 12 a signal ends any session that is still running.
constexpr std::int64_t kBackstopSecond = 12;

// The parameter is the clock reading at which the stop request is written.
class StopRequestTest : public SessionStopTest, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(StopRequestTest, AStopRequestEndsTheSessionEvenWhenAPeriodicWriteIsDue) {
  const std::int64_t requestSecond = GetParam();
  // The hook runs before the reading is returned. At second 5 the request is therefore in the file
  // just before the pass learns that its periodic write is due, and a write made without looking
  // first would erase it.
  auto session = startSession(recordBoth(), {.onReading = [&, this](std::int64_t second, auto&) {
                                               if (second == requestSecond) writeControlText(R"({"status":"stop"})");
                                               if (second == kBackstopSecond) std::raise(SIGTERM);
                                             }});

  ASSERT_EQ(session->waitForExit(), 0) << session->errors();
  // A session that misses the request is ended by the backstop, which also exits with 0 and leaves
  // "stopped" behind. Only the duration tells the two apart: it is 12 or more after the backstop.
  EXPECT_LT(reportedDuration(session->output()), kBackstopSecond);
  EXPECT_EQ(controlDocument()["status"], "stopped");
}

// 5 is a second with a periodic write, which must not swallow the request.
INSTANTIATE_TEST_SUITE_P(Seconds, StopRequestTest, ::testing::Values(3, 5));

// One way to fill or replace the control file without asking for a stop. `name` becomes part of
// the test's name, so it has to be unique and free of spaces and punctuation.
struct NonStopCase {
  const char* name;
  // Gets the path as an argument because the cases are built before any fixture, and so any path,
  // exists.
  std::function<void(const std::string& controlPath)> write;
};

class NonStopTest : public SessionStopTest, public ::testing::WithParamInterface<NonStopCase> {};

TEST_P(NonStopTest, AnythingElseInTheControlFileIsIgnored) {
  auto session = startSession(recordBoth(), {.onReading = [this](std::int64_t second, auto&) {
                                               // Second 2 leaves passes in which the content can be
                                               // read before the periodic write of second 5 is due.
                                               if (second == 2) GetParam().write(controlPath);
                                               if (second == kBackstopSecond) std::raise(SIGTERM);
                                             }});

  ASSERT_EQ(session->waitForExit(), 0) << session->errors();
  // The reverse of the check in StopRequestTest: reaching 12 proves that the session ran on until
  // the backstop's signal.
  EXPECT_GE(reportedDuration(session->output()), kBackstopSecond);
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

INSTANTIATE_TEST_SUITE_P(
    Contents, NonStopTest,
    ::testing::Values(
        NonStopCase{"Capitals", [](const auto& path) { writeText(path, R"({"status":"STOP"})"); }},
        NonStopCase{"Number", [](const auto& path) { writeText(path, R"({"status":0})"); }},
        NonStopCase{"Array", [](const auto& path) { writeText(path, R"(["stop"])"); }},
        NonStopCase{"Nested", [](const auto& path) { writeText(path, R"({"request":{"status":"stop"}})"); }},
        NonStopCase{"PartlyWritten", [](const auto& path) { writeText(path, R"({"status":"sto)"); }},
        NonStopCase{"Garbage", [](const auto& path) { writeText(path, "\xFF\xFEstop\n"); }},
        NonStopCase{"Fifo",
                    [](const auto& path) {
                      // mkfifo fails on a path that exists, and the session has already written
                      // its file there. Opening a FIFO to read normally blocks until a writer
                      // comes, so a session that did so would hang and never reach the backstop.
                      std::filesystem::remove(path);
                      ::mkfifo(path.c_str(), 0644);
                    }},
        NonStopCase{"Directory",
                    [](const auto& path) {
                      std::filesystem::remove(path);
                      // A directory cannot be opened for writing, nor can a file be renamed over
                      // it. The session still has to run on to the backstop and exit with 0.
                      std::filesystem::create_directory(path);
                    }}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(SessionStopTest, WithoutAControlFileOnlyASignalStops) {
  // A valid request is in place before the session starts, at the path that other tests pass with
  // --control-file. Here it is not passed, so the file must be neither obeyed nor, as the last
  // check shows, rewritten.
  writeControlText(R"({"status":"stop"})");

  auto session = startSession(expand({"--output-dir", "{rec}", "--mic"}),
                              {.onReading = [](std::int64_t second, auto&) {
                                if (second == kBackstopSecond) std::raise(SIGTERM);
                              }});

  ASSERT_EQ(session->waitForExit(), 0) << session->errors();
  EXPECT_GE(reportedDuration(session->output()), kBackstopSecond);
  EXPECT_EQ(readFile(controlPath), R"({"status":"stop"})");
}

TEST_F(SessionStopTest, AControlPathInAMissingDirectoryDoesNotDisturbTheRecording) {
  auto session = startSession(
      expand({"--output-dir", "{rec}", "--mic", "--control-file", "{dir}/missing/control.json"}),
      {.onReading = [](std::int64_t second, auto&) {
        // Second 6 lies behind both the first write and the periodic one of second 5, so both
        // kinds have met the missing directory before the session ends.
        if (second == 6) std::raise(SIGINT);
      }});

  ASSERT_EQ(session->waitForExit(), 0) << session->errors();
  EXPECT_GE(reportedDuration(session->output()), 6);
  // The session must not create the directory to make its writes succeed.
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

struct DocumentsCase {
  const char* name;
  std::vector<std::string> captureArguments;
  // In alphabetical order, since nlohmann's default object type sorts its members by key; the
  // order in which the session sets them does not show.
  std::vector<std::string> keys;
};

class ControlDocumentsTest : public SessionStopTest, public ::testing::WithParamInterface<DocumentsCase> {};

TEST_P(ControlDocumentsTest, RecordingFirstThenEveryFiveSecondsThenStopped) {
  auto arguments = expand({"--output-dir", "{rec}", "--control-file", "{control}"});
  arguments.insert(arguments.end(), GetParam().captureArguments.begin(), GetParam().captureArguments.end());
  auto session = startSession(arguments, {.onReading = [this](std::int64_t second, auto&) {
                                            snapshotControlFile(second);
                                            if (second == kBackstopSecond) std::raise(SIGINT);
                                          }});

  ASSERT_EQ(session->waitForExit(), 0) << session->errors();
  const auto snapshots = controlSnapshots();
  // At reading n the file holds the write of the last pass before it.
  for (std::int64_t second = 1; second <= kBackstopSecond; ++second) {
    const json& seen = snapshots.at(second);
    EXPECT_EQ(seen["status"], "recording") << second;
    // Integer division rounds down to the last multiple of five. Reading 5 gives 4 / 5 * 5 = 0,
    // because the pass writes only after it has its reading; reading 6 gives 5, and reading 12
    // gives 11 / 5 * 5 = 10.
    EXPECT_EQ(seen["durationSec"], (second - 1) / 5 * 5) << second;
  }
  const json stopped = controlDocument();
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_EQ(stopped["durationSec"], reportedDuration(session->output()));
  // The first and the final document must have the same members, so a reader finds the paths from
  // the start and not only after the stop.
  for (const json& document : {snapshots.at(1), stopped}) {
    std::vector<std::string> keys;
    for (const auto& member : document.items()) keys.push_back(member.key());
    EXPECT_EQ(keys, GetParam().keys);
    EXPECT_EQ(document["pid"], session->pid());
  }
}

INSTANTIATE_TEST_SUITE_P(
    CaptureChoices, ControlDocumentsTest,
    ::testing::Values(DocumentsCase{"SystemAudioOnly",
                                    {"--system-audio"},
                                    {"durationSec", "pid", "startedAt", "status", "systemAudioPath"}},
                      DocumentsCase{"MicrophoneOnly",
                                    {"--mic"},
                                    {"durationSec", "micPath", "pid", "startedAt", "status"}},
                      DocumentsCase{"Both",
                                    {"--system-audio", "--mic"},
                                    {"durationSec", "micPath", "pid", "startedAt", "status", "systemAudioPath"}}),
    [](const auto& testCase) { return testCase.param.name; });

// Writing to a pipe without a reader raises SIGPIPE, which ends a process by default, or fails
// with EPIPE. Neither may keep the session from stopping both captures and writing its final
// document. There is no output to compare here, so the file and the call log stand in for it.
TEST_F(SessionStopTest, AClosedOutputPipeDoesNotKeepTheRecordingFromFinishing) {
  auto session = startSession(recordBoth(), {.fakes =
                                                 [](auto&) {
                                                   // The supervisor has gone: nobody reads our output.
                                                   int ends[2];
                                                   ::pipe(ends);
                                                   ::close(ends[0]);
                                                   ::dup2(ends[1], STDOUT_FILENO);
                                                 },
                                             .onReading = [](std::int64_t second, auto&) {
                                               if (second == 1) std::raise(SIGTERM);
                                             }});

  EXPECT_EQ(session->waitForExit(), 0);
  EXPECT_EQ(controlDocument()["status"], "stopped");
  const Lines made = calls();
  EXPECT_NE(std::find(made.begin(), made.end(), "stream.stop"), made.end());
  EXPECT_NE(std::find(made.begin(), made.end(), "engine.stop"), made.end());
}

// --- A failed stop ---

TEST_F(SessionStopTest, AFailedStopIsARunErrorAndKeepsTheLastPeriodicWrite) {
  auto session = startSession(recordBoth(), {.onReading = [](std::int64_t second, fakes::FakeCapturePlatform& fakes) {
                                               // The stream fails one second after the periodic
                                               // write of second 5 and the signal follows at 7,
                                               // before the next write at 10. The file thus still
                                               // holds 5 when the stop fails.
                                               if (second == 6) {
                                                 fakes.screenCapture->lastStream()->failWith(platform::PlatformError(
                                                     "pulse.stream", 6, "Connection terminated"));
                                               }
                                               if (second == 7) std::raise(SIGINT);
                                             }});

  EXPECT_EQ(session->waitForExit(), 1);
  const Lines printed = splitLines(session->output());
  // The two lines of the start, the blank one and "Stopping capture..." are all: a failed stop
  // prints neither a duration nor a path.
  ASSERT_EQ(printed.size(), 4u) << session->output();
  EXPECT_EQ(printed[3], "Stopping capture...");
  // The stream's own reason, as the user should read it.
  EXPECT_EQ(session->errors(), "Error: Connection terminated\n");
  const json last = controlDocument();
  // A failed stop must not claim "stopped", so the document stays as the last pass left it.
  EXPECT_EQ(last["status"], "recording");
  EXPECT_EQ(last["durationSec"], 5);
}

}  // namespace
}  // namespace tolvar::sessiontests
