/*
 * Records a stop in a flag and then in an eventfd, in that order, so a driver woken by the
 * descriptor already finds the flag set.
 */
#include "EntryPoint/Session/SignalHandler.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace tolvar {

std::atomic<bool> gStopRequested{false};

namespace {

int gWakeDescriptor = -1;

}  // namespace

extern "C" void handleSignal(int /*signalNumber*/) {
  gStopRequested.store(true);
  raiseStopWake();
}

int stopWakeDescriptor() { return gWakeDescriptor; }

// Also in signal context: write() is safe there; errno is the interrupted code's.
void raiseStopWake() {
  if (gWakeDescriptor < 0) return;
  const int savedErrno = errno;
  const std::uint64_t one = 1;
  // A full counter makes this non-blocking write fail, but the descriptor is readable then anyway,
  // so the result is dropped.
  [[maybe_unused]] const auto written = ::write(gWakeDescriptor, &one, sizeof one);
  errno = savedErrno;
}

void installSignalHandlers() {
  // Kept on a second call, since the driver may hold a duplicate.
  if (gWakeDescriptor < 0) gWakeDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::signal(SIGINT, handleSignal);
  std::signal(SIGTERM, handleSignal);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace tolvar
