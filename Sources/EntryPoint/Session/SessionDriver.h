#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "EntryPoint/CommandLine/AudioCapture.h"
#include "EntryPoint/Session/MainThreadCaptureService.h"
#include "EntryPoint/Session/RecordingPaths.h"
#include "EntryPoint/Session/SessionPlatform.h"

namespace tolvar {

// The recording session: log redirection, then the device report or one
// recording from the checks to the final report. Its coroutines run on the
// driver's own executor; the capture service is reached only through the
// main executor, which must stay free while the driver waits.
class SessionDriver {
 public:
  SessionDriver(asio::any_io_executor mainExecutor, SessionPlatform platform);

  // Returns normally for status 0. Its own failures print their line on
  // standard output and throw ExitStatus(1); any other error (the output
  // directory, the report, the service's stop) is thrown as it is.
  asio::awaitable<void> run(AudioCapture command);

 private:
  asio::awaitable<void> record(const AudioCapture& command, const RecordingPaths& paths);
  asio::awaitable<void> start(MainThreadCaptureService& service, const AudioCapture& command,
                              const RecordingPaths& paths);
  asio::awaitable<void> startAbandoningOnSignal(MainThreadCaptureService& service, const AudioCapture& command,
                                                const RecordingPaths& paths);
  // Returns on a signal, a stop request in the control file or a capture
  // lost for good, rewriting the control file on every whole-five-second
  // duration.
  asio::awaitable<void> waitForStopRequest(MainThreadCaptureService& service, const RecordingPaths& paths);
  bool stopNeeded(const MainThreadCaptureService& service) const;
  std::chrono::steady_clock::duration signalCheckInterval() const;

  asio::any_io_executor mainExecutor_;
  SessionPlatform platform_;
};

}  // namespace tolvar
