/*
 * Gathers what goes wrong during a recording and reports it. The first failure is kept under
 * mutex_, and the service's stop() reads it back through firstFailure(). Output is posted to a
 * strand, so lines come out one at a time, in the order posted, while the caller goes on. Each
 * posted line holds a reference to this object, which must therefore be owned by a shared_ptr.
 */
#include "AudioCaptureService/CaptureIncidents.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace tolvar {

CaptureIncidents::CaptureIncidents(platform::Logger logger, WarningPrinter printWarning,
                                   const asio::any_io_executor& background)
    : logger_(std::move(logger)), printWarning_(std::move(printWarning)), lines_(asio::make_strand(background)) {}

void CaptureIncidents::notice(const std::string& line) { write(Output::warningAndInfo, line); }

void CaptureIncidents::measurement(const std::string& line) { write(Output::infoOnly, line); }

// Unlike captureLost, this wakes nobody: the session is not told to end.
void CaptureIncidents::fileFailed(const std::string& line, const std::string& reason) {
  keepFailure(reason);
  write(Output::warningAndError, line);
}

// The reason is stored before the wake, so whoever is woken finds a failure in firstFailure(). On
// two losses exchange returns false, then true, so wake_ runs once.
void CaptureIncidents::captureLost(const std::string& reason) {
  keepFailure(reason);
  std::lock_guard lock(mutex_);
  if (!sessionMustEnd_.exchange(true) && wake_) wake_();
}

// A loss reported before registration is not missed: the flag is already set, so the new wake runs
// at once, on this thread, with mutex_ held.
void CaptureIncidents::wakeWhenSessionMustEnd(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
  if (wake_ && sessionMustEnd_.load()) wake_();
}

std::optional<std::string> CaptureIncidents::firstFailure() const {
  std::lock_guard lock(mutex_);
  return firstFailure_;
}

void CaptureIncidents::engineDidReportNotice(const std::string& notice) { this->notice(notice); }

void CaptureIncidents::engineDidReportMeasurement(const std::string& line) { measurement(line); }

void CaptureIncidents::engineDidStopWithError(const platform::PlatformError& error) {
  captureLost(error.localizedDescription());
  write(Output::errorOnly, "Mic capture error: " + error.localizedDescription());
}

void CaptureIncidents::keepFailure(const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (!firstFailure_) firstFailure_ = reason;
}

// A slow standard error or log must not hold up the caller, which may be the
// engine's or the stream's own thread, or a writer.
void CaptureIncidents::write(Output output, std::string line) {
  asio::post(lines_, [self = shared_from_this(), output, line = std::move(line)] {
    const bool warning = output == Output::warningAndInfo || output == Output::warningAndError;
    if (warning && self->printWarning_) self->printWarning_(line);
    if (output == Output::warningAndInfo || output == Output::infoOnly) {
      self->logger_.info(line);
    } else {
      self->logger_.error(line);
    }
  });
}

}  // namespace tolvar
