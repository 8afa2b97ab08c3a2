#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Asynchronous.h"
#include "platform/Logging.h"
#include "platform/MicrophoneEngine.h"

namespace tolvar {

// Writes one line where the user sees it at once (standard error in a
// session). Called on a queue of the capture engine, never on the sound
// server's thread.
using WarningPrinter = std::function<void(const std::string& line)>;

// What happens to a recording while it runs, gathered from every capture
// thread: changes it survives are told at once; a file that cannot be written
// and a capture lost for good are told and kept, so that the run ends with
// the first of them as its error. It is also the microphone engine's delegate.
//
// Threads: every call from any thread, the sound server's included: the
// lines are written on a queue of their own, and the record is a few fields
// under a short lock.
class CaptureIncidents : public platform::AudioEngineDelegate,
                         public std::enable_shared_from_this<CaptureIncidents> {
 public:
  CaptureIncidents(platform::Logger logger, WarningPrinter printWarning, const asio::any_io_executor& background);

  // A change the recording survived: `line` verbatim as a warning and in the
  // log (info).
  void notice(const std::string& line);
  // A finding for the log only (info), not shown as a warning.
  void measurement(const std::string& line);
  // A file could not be written (its first failure): `line` as a warning and
  // in the log (error); the run is to fail with `reason`.
  void fileFailed(const std::string& line, const std::string& reason);
  // A capture stopped for good (its owner logs why): the session is to end
  // by itself and fail with `reason`.
  void captureLost(const std::string& reason);

  // True once a capture is lost for good.
  bool sessionMustEnd() const { return sessionMustEnd_.load(); }
  // `wake` is called once the session must end (at once if it must
  // already), so that a waiting driver need not look again and again. It
  // runs on the capture thread that lost its capture, under a lock: it must
  // not wait or call back in here.
  void wakeWhenSessionMustEnd(std::function<void()> wake);
  // The reason of the first failure, if any.
  std::optional<std::string> firstFailure() const;

  void engineDidReportNotice(const std::string& notice) override;
  void engineDidReportMeasurement(const std::string& line) override;
  void engineDidStopWithError(const platform::PlatformError& error) override;

 private:
  enum class Output { warningAndInfo, warningAndError, errorOnly, infoOnly };
  void write(Output output, std::string line);
  void keepFailure(const std::string& reason);

  platform::Logger logger_;
  WarningPrinter printWarning_;
  platform::SerialQueue lines_;
  std::atomic<bool> sessionMustEnd_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> firstFailure_;
  std::function<void()> wake_;
};

}  // namespace tolvar
