/*
 * Keeps a client connection to the sound server on a loop with its own thread and makes the
 * server's asynchronous queries look like plain calls. A caller takes the loop lock, starts an
 * operation and sleeps; the callback on the loop's thread fills a query object on the caller's
 * stack and signals. Connecting works the same way, with a timer that bounds the wait. Because
 * sleeping releases the lock and waking takes it again, callback and caller never touch the shared
 * data at once.
 */
#include "platform/linux/PulseConnection.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <algorithm>

namespace tolvar::linuxbackend {

namespace {

constexpr const char* kDomain = "pulse.context";

// The states that end the wait for a connection, good or bad; the caller then tells them apart.
bool isFinal(pa_context_state_t state) {
  return state == PA_CONTEXT_READY || state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

// Runs on the loop's thread: every state change wakes whoever waits.
void onContextState(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// Lives on the stack of connectOrThrow(), which frees the timer before it returns.
struct ConnectDeadline {
  pa_threaded_mainloop* mainloop;
  bool* timedOut;
};

void onConnectDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* deadline = static_cast<ConnectDeadline*>(userdata);
  *deadline->timedOut = true;
  pa_threaded_mainloop_signal(deadline->mainloop, 0);
}

// The server may leave a name or description null, which std::string cannot be built from.
std::string text(const char* value) { return value ? value : ""; }

// Collects list entries on the loop's thread; `last` ends the list.
template <typename Info, typename Entry>
struct ListQuery {
  const PulseConnection* connection;
  std::vector<Entry> entries;
  bool failed = false;
  Entry (*convert)(const Info&);

  static void callback(pa_context*, const Info* info, int eol, void* userdata) {
    auto* query = static_cast<ListQuery*>(userdata);
    // `eol` is 0 for an entry, positive at the end of the list and negative on failure. Only the
    // last two wake the caller, and `info` is not to be read then.
    if (eol < 0) query->failed = true;
    if (eol != 0) {
      query->connection->signal();
      return;
    }
    // Converted to an entry with its own strings at once, since the server's structure is valid
    // only during the callback.
    query->entries.push_back(query->convert(*info));
  }
};

PulseSourceInfo toSource(const pa_source_info& info) {
  return PulseSourceInfo{info.index, text(info.name), text(info.description), info.sample_spec,
                         info.monitor_of_sink != PA_INVALID_INDEX};
}

PulseSinkInfo toSink(const pa_sink_info& info) {
  return PulseSinkInfo{info.index, text(info.name), text(info.description), text(info.monitor_source_name)};
}

// Gives lists an order that does not depend on how the server happens to send them.
template <typename Entry>
void sortByIndex(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
}

}  // namespace

PulseConnection::PulseConnection() : mainloop_(pa_threaded_mainloop_new()) {}

std::unique_ptr<PulseConnection> PulseConnection::connect(const std::string& clientName,
                                                          std::chrono::milliseconds timeout) {
  // Held by the owner from the start, so a throw at any step below runs the destructor, which
  // copes with a missing context or loop.
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  if (!connection->mainloop_) {
    throw platform::PlatformError(kDomain, PA_ERR_INTERNAL, "Cannot connect to the sound server: out of memory");
  }
  // No lock is needed yet, as the loop's thread starts only after the context is made.
  connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->mainloop_), clientName.c_str());
  if (!connection->context_ || pa_threaded_mainloop_start(connection->mainloop_) < 0) {
    throw platform::PlatformError(kDomain, PA_ERR_INTERNAL,
                                  "Cannot connect to the sound server: cannot start the client");
  }
  connection->connectOrThrow(timeout);
  return connection;
}

void PulseConnection::connectOrThrow(std::chrono::milliseconds timeout) {
  // Held from here on, so no state change can slip in between checking the state and going to
  // sleep.
  auto guard = lock();
  pa_context_set_state_callback(context_, onContextState, mainloop_);
  // PA_CONTEXT_NOAUTOSPAWN makes this fail when no server runs instead of starting one.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    throw lastError("Cannot connect to the sound server");
  }
  ConnectDeadline deadline{mainloop_, &timedOut_};
  // The timer counts in microseconds: a timeout of 1500 ms becomes 1500000.
  const auto micros = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + micros, onConnectDeadline, &deadline);
  while (!isFinal(pa_context_get_state(context_)) && !timedOut_) {
    pa_threaded_mainloop_wait(mainloop_);
  }
  // Freed with the lock still held, so the callback cannot run later against a `deadline` that is
  // gone.
  if (timer) pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
  // Checked before the timeout, so a connection that became ready just as the time ran out still
  // counts.
  if (pa_context_get_state(context_) == PA_CONTEXT_READY) return;
  if (timedOut_) {
    throw platform::PlatformError(kDomain, PA_ERR_TIMEOUT, "Cannot connect to the sound server: Timeout");
  }
  throw lastError("Cannot connect to the sound server");
}

PulseConnection::~PulseConnection() {
  if (context_) {
    {
      // The inner scope matters: the lock must be released before the loop is stopped, because
      // stopping waits for a thread that may need it. The context goes first, as it runs on that
      // loop.
      auto guard = lock();
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
  }
  if (mainloop_) {
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
  }
}

bool PulseConnection::isGood() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

// Called with the loop lock held, and takes over the caller's reference to the operation. False
// covers an operation that could not be started, one that was cancelled and a connection lost
// meanwhile.
bool PulseConnection::waitForOperation(pa_operation* operation) const {
  if (!operation) return false;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && isGood()) {
    pa_threaded_mainloop_wait(mainloop_);
  }
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

platform::PlatformError PulseConnection::lastError(const std::string& what) const {
  // The context keeps only its latest error, so this is to be called right after the failure,
  // before other calls on it.
  const int error = context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL;
  return platform::PlatformError(kDomain, error, what + ": " + pa_strerror(error));
}

PulseServerInfo PulseConnection::serverInfo() const {
  struct Query {
    const PulseConnection* connection;
    PulseServerInfo info;
    static void callback(pa_context*, const pa_server_info* server, void* userdata) {
      auto* query = static_cast<Query*>(userdata);
      if (server) query->info = {text(server->default_sink_name), text(server->default_source_name)};
      query->connection->signal();
    }
  } query{this, {}};
  auto guard = lock();
  // `query` must outlive the operation, which is why the call blocks here rather than returning
  // early.
  if (!waitForOperation(pa_context_get_server_info(context_, Query::callback, &query))) {
    throw lastError("Cannot read the sound server's defaults");
  }
  return query.info;
}

// With a list query's start function, e.g. pa_context_get_sink_info_list.
template <typename Info, typename Entry, typename Start>
std::vector<Entry> PulseConnection::list(Start start, Entry (*convert)(const Info&), const char* what) const {
  ListQuery<Info, Entry> query{this, {}, false, convert};
  auto guard = lock();
  // An operation can finish although the server reported an error for the list, so the callback's
  // own flag is checked as well.
  if (!waitForOperation(start(context_, decltype(query)::callback, &query)) || query.failed) {
    throw lastError(what);
  }
  sortByIndex(query.entries);
  return query.entries;
}

std::vector<PulseSourceInfo> PulseConnection::sources() const {
  return list(pa_context_get_source_info_list, toSource, "Cannot read the sound server's sources");
}

std::vector<PulseSinkInfo> PulseConnection::sinks() const {
  return list(pa_context_get_sink_info_list, toSink, "Cannot read the sound server's sinks");
}

}  // namespace tolvar::linuxbackend
