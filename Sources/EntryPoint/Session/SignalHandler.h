#pragma once

#include <atomic>

namespace tolvar {

// Set by a SIGINT or SIGTERM and never reset; read by the driver between its
// waits. Lock-free, so the signal handler may store into it.
extern std::atomic<bool> gStopRequested;
static_assert(std::atomic<bool>::is_always_lock_free);

// Signal context: only stores true into gStopRequested.
extern "C" void handleSignal(int signalNumber);

// Routes SIGINT, then SIGTERM, to handleSignal, and ignores SIGPIPE and
// SIGXFSZ: a supervisor that closed its end of our output pipe, or a file
// that reached the size limit, must not kill a recording before its files
// are finished; the print or the write just fails, and says why.
void installSignalHandlers();

}  // namespace tolvar
