#pragma once

#include <functional>
#include <thread>

namespace tolvar::linuxbackend {

// Runs blocking work (connecting, waiting for the server, finalising a file)
// on a thread of its own, so the caller's executor never waits. The work must
// own everything it touches, e.g. by holding a shared_ptr to its object.
inline void runOnBackgroundThread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

}  // namespace tolvar::linuxbackend
