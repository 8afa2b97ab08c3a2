#include "EntryPoint/Session/SignalHandler.h"

#include <csignal>

namespace tolvar {

std::atomic<bool> gStopRequested{false};

extern "C" void handleSignal(int /*signalNumber*/) {
  gStopRequested.store(true);
}

void installSignalHandlers() {
  std::signal(SIGINT, handleSignal);
  std::signal(SIGTERM, handleSignal);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace tolvar
