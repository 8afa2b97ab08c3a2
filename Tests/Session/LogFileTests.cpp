/*
 * Checks where a session's text goes when --log-file names a file: both standard streams end up
 * there, and the earlier content stays. Each test starts a session in a child process, waits for
 * its exit, then compares the captured streams with what was added to the log. The last test
 * covers a log path that cannot be opened, where the report still reaches standard output.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "SessionFixture.h"

namespace tolvar::sessiontests {
namespace {

using Lines = std::vector<std::string>;

class LogFileTest : public SessionFixture {
 protected:
  // The seeded line lets logged() notice truncation: it skips exactly that many characters, so a
  // session that overwrote the file would give a wrong remainder or make substr throw.
  void SetUp() override { std::ofstream(logPath) << "earlier line\n"; }

  // What the session added to the log file.
  std::string logged() const { return readFile(logPath).substr(std::string("earlier line\n").size()); }

  // A report that shows what it was asked and where it went.
  static MicDevicesJsonPrinter fakeReport() {
    return [](bool requestPermissions) {
      // Goes through C stdio rather than a stream of the session, so the text reaches the log only
      // when standard output itself has been redirected.
      std::printf("{\"requestPermissions\":%s}\n", requestPermissions ? "true" : "false");
    };
  }

  const std::string logPath = path("session.log");
};

TEST_F(LogFileTest, TheDriversLinesAreAppendedToTheLogFile) {
  auto session = startSession(expand({"--log-file", "{dir}/session.log", "--output-dir", "{rec}", "--mic"}),
                              {.onReading = [](std::int64_t second, auto&) {
                                if (second == 1) std::raise(SIGINT);
                              }});

  ASSERT_EQ(session->waitForExit(), 0);
  EXPECT_EQ(session->output(), "");
  EXPECT_EQ(session->errors(), "");
  const Lines lines = splitLines(logged());
  // The six lines are the start line, the Ctrl+C hint, a blank line, "Stopping capture...", the
  // duration and the file path.
  ASSERT_EQ(lines.size(), 6u) << logged();
  EXPECT_EQ(lines.front(), "Recording started (system=false mic=true)");
  EXPECT_EQ(lines.back(), expandText("Mic audio: {rec}/recording-mic.wav"));
}

TEST_F(LogFileTest, TheDriversOwnFailureGoesToTheLogFile) {
  auto session = startSession(expand({"--log-file", "{dir}/session.log"}));

  EXPECT_EQ(session->waitForExit(), 1);
  EXPECT_EQ(session->output(), "");
  EXPECT_EQ(logged(), "Error: --output-dir is required when recording\n");
}

TEST_F(LogFileTest, ARunErrorGoesToTheLogFile) {
  auto session = startSession(expand({"--list-mic-devices", "--log-file", "{dir}/session.log"}),
                              {.printMicDevicesJson = [](bool) {
                                throw std::runtime_error("Cannot connect to the sound server: Connection refused");
                              }});

  EXPECT_EQ(session->waitForExit(), 1);
  EXPECT_EQ(session->output(), "");
  // Without a log file a run error goes to standard error, so an empty capture here shows that
  // stream was redirected as well.
  EXPECT_EQ(session->errors(), "");
  EXPECT_EQ(logged(), "Error: Cannot connect to the sound server: Connection refused\n");
}

TEST_F(LogFileTest, ListingWritesTheReportToTheLogAndNoControlFile) {
  auto session = startSession(expand({"--list-mic-devices", "--request-permissions", "--log-file",
                                      "{dir}/session.log", "--control-file", "{control}", "--output-dir", "{rec}",
                                      "--system-audio"}),
                              {.printMicDevicesJson = fakeReport()});

  EXPECT_EQ(session->waitForExit(), 0);
  EXPECT_EQ(session->output(), "");
  EXPECT_EQ(logged(), "{\"requestPermissions\":true}\n");
  // Listing takes precedence over the recording options given beside it: no control file, no
  // output directory and no call on the fakes.
  EXPECT_FALSE(std::filesystem::exists(controlPath));
  EXPECT_FALSE(std::filesystem::exists(outputDir));
  EXPECT_EQ(calls(), Lines{});
}

TEST_F(LogFileTest, ALogFileThatCannotBeOpenedLeavesTheStreamsInPlace) {
  // Nothing creates the "missing" directory, so the open fails, yet the listing still runs and
  // ends with status 0.
  auto session = startSession(expand({"--log-file", "{dir}/missing/session.log", "--list-mic-devices"}),
                              {.printMicDevicesJson = fakeReport()});

  EXPECT_EQ(session->waitForExit(), 0);
  EXPECT_EQ(session->output(), "{\"requestPermissions\":false}\n");
}

}  // namespace
}  // namespace tolvar::sessiontests
