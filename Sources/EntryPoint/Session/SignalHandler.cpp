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
  if (gWakeDescriptor < 0) return;
  // write() is safe here; errno is the interrupted code's.
  const int savedErrno = errno;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(gWakeDescriptor, &one, sizeof one);
  errno = savedErrno;
}

int stopWakeDescriptor() { return gWakeDescriptor; }

void installSignalHandlers() {
  if (gWakeDescriptor < 0) gWakeDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::signal(SIGINT, handleSignal);
  std::signal(SIGTERM, handleSignal);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace tolvar
