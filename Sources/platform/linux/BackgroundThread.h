#pragma once

#include <functional>

#include "platform/Asynchronous.h"

namespace tolvar::linuxbackend {

// Runs blocking work (connecting, waiting for the server, finalising a file)
// on the backend's own thread pool, so the caller's executor never waits.
// The pool starts on first use and is joined when the process exits. The
// work must own everything it touches, e.g. by holding a shared_ptr to its
// object, and every wait in it must be bounded.
void runOnBackgroundThread(std::function<void()> work);

// A queue for a stream's audio processing (resampling), off the sound
// server's thread, on a thread of its own that never waits: a blocked start
// or stop on the pool above cannot hold up the audio. Joined at exit.
platform::SerialQueue newProcessingQueue();

}  // namespace tolvar::linuxbackend
