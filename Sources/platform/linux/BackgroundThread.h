#pragma once

#include <functional>

namespace tolvar::linuxbackend {

// Runs blocking work (connecting, waiting for the server, finalising a file)
// on the backend's own thread pool, so the caller's executor never waits.
// The pool starts on first use and is joined when the process exits. The
// work must own everything it touches, e.g. by holding a shared_ptr to its
// object, and every wait in it must be bounded.
void runOnBackgroundThread(std::function<void()> work);

}  // namespace tolvar::linuxbackend
