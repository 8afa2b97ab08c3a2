// GCC sees a possible null thread in the reactor's bookkeeping, inlined here
// for the wake descriptor; that code only runs on a thread of the io_context.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "EntryPoint/Session/SessionDriver.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>

#include "AudioCaptureService/TextTrimming.h"
#include "EntryPoint/CommandLine/ExitStatus.h"
#include "EntryPoint/Session/ControlFile.h"
#include "EntryPoint/Session/SignalHandler.h"

namespace tolvar {

namespace {

// One line on standard output, flushed at once: the supervisor follows the
// lines live through a pipe or the log file.
void printLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// How soon a signal is noticed while a start runs.
constexpr std::chrono::milliseconds kSignalCheckInterval{100};
// How long a start may still complete after a signal before it is
// abandoned: a start that completes is a recording, so one that is merely
// slow gets this long; one that hangs (up to the sound server's own 5 s
// bound) fails sooner.
constexpr std::chrono::seconds kStartGrace{2};

[[noreturn]] void failWith(const std::string& line) {
  printLine(line);
  throw ExitStatus(1);
}

// Appends standard output, then standard error, to `path`. A path that cannot
// be opened leaves both streams where they were, rather than closed.
void redirectStandardStreams(const std::string& path) {
  const int probe = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (probe < 0) return;
  ::close(probe);
  std::freopen(path.c_str(), "a", stdout);
  std::freopen(path.c_str(), "a", stderr);
}

// The trimmed output directory, after the two checks of the recording options.
std::string checkedOutputDirectory(const AudioCapture& command) {
  const std::string_view outputDirectory =
      command.outputDir ? trimmingWhitespaceAndNewlines(*command.outputDir) : std::string_view();
  if (outputDirectory.empty()) failWith("Error: --output-dir is required when recording");
  if (!command.systemAudio && !command.mic) {
    failWith("Error: at least one of --system-audio or --mic is required");
  }
  return std::string(outputDirectory);
}

void createOutputDirectory(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (!error && !std::filesystem::is_directory(path, error)) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) throw std::system_error(error, "Cannot create output directory \"" + path + "\"");
}

std::string startLine(const AudioCapture& command) {
  std::string line = std::string("Recording started (system=") + (command.systemAudio ? "true" : "false") +
                     " mic=" + (command.mic ? "true" : "false");
  if (command.micDeviceId && !trimmingWhitespaceAndNewlines(*command.micDeviceId).empty()) {
    line += ", micDeviceId=" + *command.micDeviceId;
  }
  return line + ")";
}

}  // namespace

SessionDriver::SessionDriver(asio::any_io_executor mainExecutor, SessionPlatform platform)
    : mainExecutor_(std::move(mainExecutor)), platform_(std::move(platform)) {}

asio::awaitable<void> SessionDriver::run(AudioCapture command) {
  if (command.logFile) redirectStandardStreams(*command.logFile);
  if (command.listMicDevices) {
    platform_.printMicDevicesJson(command.requestPermissions);
    co_return;
  }
  const std::string outputDirectory = checkedOutputDirectory(command);
  createOutputDirectory(outputDirectory);
  const RecordingPaths paths = RecordingPaths::derive(outputDirectory, command);
  co_await record(command, paths);
}

asio::awaitable<void> SessionDriver::record(const AudioCapture& command, const RecordingPaths& paths) {
  auto service = co_await MainThreadCaptureService::create(mainExecutor_, platform_.capture);
  installSignalHandlers();
  co_await start(service, command, paths);
  printLine(startLine(command));
  printLine("Press Ctrl+C to stop...");
  writeControlFile(paths.control, "recording", 0, paths.system, paths.mic);

  co_await waitForStopRequest(service, paths);
  printLine("\nStopping capture...");
  co_await service.stop();
  const std::int64_t duration = co_await service.durationSec();
  writeControlFile(paths.control, "stopped", duration, paths.system, paths.mic);
  printLine("Recording stopped. Duration: " + std::to_string(duration) + "s");
  if (paths.system) printLine("System audio: " + *paths.system);
  if (paths.mic) printLine("Mic audio: " + *paths.mic);
}

asio::awaitable<void> SessionDriver::start(MainThreadCaptureService& service, const AudioCapture& command,
                                           const RecordingPaths& paths) {
  std::string failure;
  try {
    co_await startAbandoningOnSignal(service, command, paths);
    co_return;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // A microphone that failed after system audio started would otherwise
  // leave the system-audio file unfinished.
  co_await service.discardPartialStart();
  failWith("Error starting capture: " + failure);
}

// A start that completes soon after a signal still counts (the recording
// then stops at once); one still waiting for the sound server after
// kStartGrace is abandoned, and fails promptly.
asio::awaitable<void> SessionDriver::startAbandoningOnSignal(MainThreadCaptureService& service,
                                                            const AudioCapture& command, const RecordingPaths& paths) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer wake(executor);
  std::optional<std::exception_ptr> outcome;
  asio::co_spawn(executor,
                 service.start(command.systemAudio, command.mic, paths.system, paths.mic, command.micDeviceId),
                 [&](std::exception_ptr error) {
                   outcome = error;
                   wake.cancel();
                 });
  std::optional<std::chrono::steady_clock::time_point> signalSeen;
  bool abandoned = false;
  while (!outcome) {
    wake.expires_after(signalCheckInterval());
    std::error_code ignored;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (outcome || abandoned || !gStopRequested) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!signalSeen) signalSeen = now;
    if (now - *signalSeen < kStartGrace) continue;
    service.abandonStart();
    abandoned = true;
  }
  if (*outcome) std::rethrow_exception(*outcome);
}

// Cancels the timer's waits once the stop wake is raised (at once if it
// already is): a signal, or a capture lost for good. The timer may be gone by
// the time the wake is handled.
static void cancelOnStopWake(asio::posix::stream_descriptor& woken, std::weak_ptr<asio::steady_timer> timer) {
  if (!woken.is_open()) return;
  woken.async_wait(asio::posix::descriptor_base::wait_read, [timer](const std::error_code& error) {
    if (error) return;
    if (const auto waiting = timer.lock()) waiting->cancel();
  });
}

// Sleeps a poll interval between passes, and nothing else: a stop needed
// meanwhile raises the stop wake, which ends the sleep at once.
asio::awaitable<void> SessionDriver::waitForStopRequest(MainThreadCaptureService& service,
                                                        const RecordingPaths& paths) {
  const auto executor = co_await asio::this_coro::executor;
  const auto timer = std::make_shared<asio::steady_timer>(executor);
  asio::posix::stream_descriptor woken(executor);
  if (stopWakeDescriptor() >= 0) woken.assign(::dup(stopWakeDescriptor()));
  service.wakeWhenCaptureLost(raiseStopWake);
  cancelOnStopWake(woken, timer);
  while (!stopNeeded(service)) {
    timer->expires_after(platform_.pollInterval);
    std::error_code ignored;
    // Cancelled by the stop wake: the check below sees why.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (stopNeeded(service)) break;
    const std::int64_t duration = co_await service.durationSec();
    // Read before the periodic write, which would replace a stop request.
    if (controlFileRequestsStop(paths.control)) break;
    if (duration % 5 == 0) writeControlFile(paths.control, "recording", duration, paths.system, paths.mic);
  }
}

bool SessionDriver::stopNeeded(const MainThreadCaptureService& service) const {
  return gStopRequested || service.captureLost();
}

std::chrono::steady_clock::duration SessionDriver::signalCheckInterval() const {
  return std::min<std::chrono::steady_clock::duration>(platform_.pollInterval, kSignalCheckInterval);
}

}  // namespace tolvar
