#pragma once

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/PlatformError.h"
#include "platform/linux/PulseServerInfo.h"
#include "platform/linux/PulseSinkInfo.h"
#include "platform/linux/PulseSourceInfo.h"

namespace tolvar::linuxbackend {

// One connection to the sound server, on its own libpulse threaded main loop.
// Every Pulse backend owns one, so each is free to use the context's
// callbacks (subscriptions) for itself.
//
// Threads: public calls must not be made from the loop's own thread (they
// take the loop lock and wait); callbacks registered by users run on it and
// must only hand results over.
class PulseConnection {
 public:
  // Connects honouring PULSE_SERVER, never autospawning a server, and gives
  // up after `timeout`. Throws PlatformError "Cannot connect to the sound
  // server: <reason>" whose code is the libpulse error number (PA_ERR_ACCESS
  // when the server refuses us).
  static std::unique_ptr<PulseConnection> connect(const std::string& clientName,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_context* context() const { return context_; }

  // Holds the loop lock for its lifetime.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) { pa_threaded_mainloop_lock(mainloop_); }
    ~Lock() { pa_threaded_mainloop_unlock(mainloop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* mainloop_;
  };
  [[nodiscard]] Lock lock() const { return Lock(mainloop_); }

  // With the lock held: waits until `operation` is done, or until the
  // connection fails (then false). Releases the operation either way. The
  // operation's callback must call signal() when it has stored its result.
  bool waitForOperation(pa_operation* operation) const;
  // Wakes waitForOperation; called from callbacks on the loop's thread.
  void signal() const { pa_threaded_mainloop_signal(mainloop_, 0); }
  bool isGood() const;

  // The current libpulse error as a platform error, e.g. for `what`
  // "Cannot read the sources".
  platform::PlatformError lastError(const std::string& what) const;

  // Queries; each throws PlatformError when the server does not answer.
  PulseServerInfo serverInfo() const;
  std::vector<PulseSourceInfo> sources() const;  // in index order, monitors included
  std::vector<PulseSinkInfo> sinks() const;      // in index order

 private:
  PulseConnection();
  void connectOrThrow(std::chrono::milliseconds timeout);
  template <typename Info, typename Entry, typename Start>
  std::vector<Entry> list(Start start, Entry (*convert)(const Info&), const char* what) const;

  pa_threaded_mainloop* mainloop_;
  pa_context* context_ = nullptr;
  bool timedOut_ = false;
};

}  // namespace tolvar::linuxbackend
