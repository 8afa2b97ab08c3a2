#pragma once

#include <atomic>

namespace tolvar {

// Set by a SIGINT or SIGTERM and never reset; read by the driver between its
// waits. Lock-free, so the signal handler may store into it.
extern std::atomic<bool> gStopRequested;
static_assert(std::atomic<bool>::is_always_lock_free);

// Signal context: stores true into gStopRequested, then makes the wake
// descriptor readable, so a waiting driver wakes at once.
extern "C" void handleSignal(int signalNumber);

// An eventfd that becomes readable, and stays so, when a stop signal has
// arrived or raiseStopWake() was called; -1 before installSignalHandlers (or
// when none could be made: the flag then still works, noticed at the
// driver's next check).
int stopWakeDescriptor();

// Any thread: makes the wake descriptor readable, as a signal does, for a
// stop that has another cause (a capture lost for good). Never waits and
// allocates nothing.
void raiseStopWake();

// Makes the wake descriptor, then routes SIGINT, then SIGTERM, to handleSignal, and ignores SIGPIPE and
// SIGXFSZ: a supervisor that closed its end of our output pipe, or a file
// that reached the size limit, must not kill a recording before its files
// are finished; the print or the write just fails, and says why.
void installSignalHandlers();

}  // namespace tolvar
