/*
 * Runs a whole session in a child process and carries its results back to the test. The child
 * builds the fakes, lets the script adjust them, and passes them to runCommand; parent and child
 * exchange data through files in the temporary directory. The child writes "calls" after the run
 * and "snapshots" during it, so a test should wait for the exit before reading the calls.
 */
#include "SessionFixture.h"

#include <fstream>

#include "EntryPoint/Session/RunCommand.h"
#include "SteppingClock.h"

namespace tolvar::sessiontests {

namespace {

nlohmann::json parsedOrNull(const std::string& text) {
  // With exceptions switched off, a failed parse yields a discarded value, which becomes null
  // below; empty text takes the same path.
  auto document = nlohmann::json::parse(text, nullptr, false);
  return document.is_discarded() ? nlohmann::json() : document;
}

}  // namespace

std::unique_ptr<ChildProcess> SessionFixture::startSession(const std::vector<std::string>& arguments,
                                                           SessionScript script) {
  return std::make_unique<ChildProcess>(dir.path(), [this, arguments, script = std::move(script)]() mutable {
    fakes::FakeCapturePlatform fakes;
    if (script.fakes) script.fakes(fakes);
    SessionPlatform platform;
    platform.capture = fakes.platform({});
    // The callback holds script and fakes by reference, so both must outlive the run; they are
    // locals of the child's function for that reason.
    platform.capture.clock = std::make_shared<SteppingClock>([&](std::int64_t second) {
      if (script.onReading) script.onReading(second, fakes);
    });
    if (script.wrapScreenCapture) platform.capture.screenCapture = script.wrapScreenCapture(fakes.screenCapture);
    platform.pollInterval = script.pollInterval;
    platform.printMicDevicesJson = script.printMicDevicesJson;
    const int status = runCommand(arguments, CommandLineEnvironment{}, std::move(platform));
    // The child exits without unwinding: what the script holds (a thread it
    // started) is let go here.
    script = {};
    // Written after the run and after the script is released, so calls made while stopping are
    // included.
    std::ofstream callFile(dir / "calls");
    for (const auto& call : fakes.log.calls()) callFile << call << '\n';
    return status;
  });
}

void SessionFixture::snapshotControlFile(std::int64_t second) const {
  // Appending keeps earlier readings, and dump() without indentation keeps each document on one
  // line, such as: 2 {"status":"recording"}.
  std::ofstream(dir / "snapshots", std::ios::app) << second << ' ' << parsedOrNull(readFile(controlPath)).dump()
                                                   << '\n';
}

std::map<std::int64_t, nlohmann::json> SessionFixture::controlSnapshots() const {
  std::map<std::int64_t, nlohmann::json> snapshots;
  for (const auto& line : splitLines(readFile(dir / "snapshots"))) {
    // Only the first space separates the reading from the document, so spaces inside the JSON
    // survive. A reading noted twice keeps its last document.
    const auto space = line.find(' ');
    snapshots[std::stoll(line.substr(0, space))] = nlohmann::json::parse(line.substr(space + 1));
  }
  return snapshots;
}

nlohmann::json SessionFixture::controlDocument() const { return parsedOrNull(readFile(controlPath)); }

std::vector<std::string> SessionFixture::expand(std::vector<std::string> arguments) const {
  for (auto& argument : arguments) argument = expandText(argument);
  return arguments;
}

std::string SessionFixture::expandText(std::string text) const {
  const std::pair<std::string, std::string> replacements[] = {
      {"{rec}", outputDir}, {"{control}", controlPath}, {"{dir}", dir.path().string()}};
  for (const auto& [placeholder, value] : replacements) {
    // The search resumes behind the inserted value, so a value that contained its own placeholder
    // could not cause an endless loop.
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

std::vector<std::string> SessionFixture::calls() const { return splitLines(readFile(dir / "calls")); }

}  // namespace tolvar::sessiontests
