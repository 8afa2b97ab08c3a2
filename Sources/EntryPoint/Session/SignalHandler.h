#pragma once

#include <atomic>

namespace tolvar {

// Set by a SIGINT or SIGTERM and never reset; read by the driver between its
// waits. Lock-free, so the signal handler may store into it.
extern std::atomic<bool> gStopRequested;
static_assert(std::atomic<bool>::is_always_lock_free);

// Signal context: only stores true into gStopRequested.
extern "C" void handleSignal(int signalNumber);

// Routes SIGINT, then SIGTERM, to handleSignal, and ignores SIGPIPE: a
// supervisor that closed its end of our output pipe must not kill a
// recording before its files are finished; the print just fails. Ignores
// SIGXFSZ too: a file that reaches the file-size limit must not kill the
// recording either; the write fails and its writer reports it.
void installSignalHandlers();

}  // namespace tolvar
