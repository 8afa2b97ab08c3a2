/*
 * Runs libpulse on its own loop thread and gives callers on other threads blocking calls: they
 * take the loop lock, start an operation and sleep in waitUntil until a callback stores the answer
 * and signals. Context state changes arrive in onState, which subscribes to server events and,
 * when an established connection with listeners is lost, starts a retry timer and a give-up timer.
 * Recovery ends in onState once a new context is ready, or in giveUp when the window has passed.
 * Both sides share the context, the recovery flags, the timers and the listener list under that
 * lock.
 */
#include "platform/linux/soundserver/PulseConnection.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

#include <algorithm>

#include "platform/linux/soundserver/PulseProperties.h"

namespace tolvar::linuxbackend::soundserver {

namespace {

constexpr const char* kDomain = "pulse.context";
// Delay before each reconnect attempt; the default window of ten seconds leaves room for about 40
// of them at most.
constexpr std::chrono::milliseconds kRetryInterval{250};

// libpulse hands the object back to its callbacks as an untyped pointer; the static callbacks get
// to their connection through this.
PulseConnection* from(void* self) { return static_cast<PulseConnection*>(self); }

// The states in which a connect has ended, well or badly; in the others it has not begun or is
// still under way.
bool isFinal(pa_context_state_t state) {
  return state == PA_CONTEXT_READY || state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

// Loop timers take an absolute wall-clock time, so the delay is added to the present: 250 ms goes
// in as 250,000 microseconds.
struct timeval wallClockIn(std::chrono::milliseconds after) {
  struct timeval when {};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(after.count()) * PA_USEC_PER_MSEC);
  return when;
}

// A null pointer must not reach std::string's constructor, so a missing value becomes an empty
// string.
std::string text(const char* value) { return value ? value : ""; }

// Collects list entries on the loop's thread; `last` ends the list.
template <typename Info, typename Entry>
struct ListQuery {
  const PulseConnection* connection;
  std::vector<Entry> entries;
  bool failed = false;
  Entry (*convert)(const Info&);

  // Runs once per entry with eol at 0, then a last time with eol positive at the end of the list
  // or negative on failure. That last call carries no entry, so info is not read, and it alone
  // wakes the waiter.
  static void callback(pa_context*, const Info* info, int eol, void* userdata) {
    auto* query = static_cast<ListQuery*>(userdata);
    if (eol < 0) query->failed = true;
    if (eol != 0) {
      query->connection->signal();
      return;
    }
    query->entries.push_back(query->convert(*info));
  }
};

PulseSourceInfo toSource(const pa_source_info& info) {
  // For a monitor, monitor_of_sink holds the index of its sink; for other sources it is
  // PA_INVALID_INDEX.
  return PulseSourceInfo{info.index, text(info.name), text(info.description), info.sample_spec, info.channel_map,
                         info.monitor_of_sink != PA_INVALID_INDEX};
}

PulseSinkInfo toSink(const pa_sink_info& info) {
  return PulseSinkInfo{info.index, text(info.name), text(info.description), text(info.monitor_source_name)};
}

template <typename Entry>
void sortByIndex(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
}

}  // namespace

// Creates the loop object but no thread. mainloop_ is null if that fails, which startLoop and the
// destructor check for.
PulseConnection::PulseConnection(PulseClientIdentity identity, std::chrono::milliseconds timeout,
                                 std::chrono::milliseconds recoveryWindow)
    : identity_(std::move(identity)),
      timeout_(timeout),
      recoveryWindow_(recoveryWindow),
      mainloop_(pa_threaded_mainloop_new()),
      lossReason_(kDomain, PA_ERR_CONNECTIONTERMINATED, "Lost the connection to the sound server") {}

PulseConnection::~PulseConnection() {
  if (!mainloop_) return;
  {
    auto guard = lock();
    listeners_.clear();
    stopTimer(retryTimer_);
    stopTimer(giveUpTimer_);
    dropContext();
  }
  // The lock must be released by now: stopping waits for the loop's thread to end, and that thread
  // may need the lock to get there.
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
}

void PulseConnection::startLoop() {
  // Only the first caller starts the thread. The outcome stays in running_, so after a failed
  // start each later connect throws as well.
  std::call_once(started_, [this] { running_ = mainloop_ && pa_threaded_mainloop_start(mainloop_) >= 0; });
  if (!running_) {
    throw platform::PlatformError(kDomain, PA_ERR_INTERNAL,
                                  "Cannot connect to the sound server: cannot start the client");
  }
}

void PulseConnection::connect(const bool* stopped) {
  startLoop();
  auto guard = lock();
  const auto wasStopped = [stopped] { return stopped && *stopped; };
  const auto throwIfStopped = [&] {
    if (wasStopped()) {
      throw platform::PlatformError(kDomain, PA_ERR_BADSTATE, "Cannot connect to the sound server: stopped while connecting");
    }
  };
  // A recovery under way ends one way or the other within its window.
  waitUntil([&] { return !recovering_ || wasStopped(); }, recoveryWindow_ + timeout_);
  throwIfStopped();
  if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return;
  // A context that is still connecting counts as good, and then only the wait below is needed; a
  // missing or failed one is replaced.
  if (!isGood()) {
    dropContext();
    try {
      newContext();
      connectContext();
    } catch (const platform::PlatformError&) {
      dropContext();
      throw;
    }
  }
  const bool settled =
      waitUntil([&] { return isFinal(pa_context_get_state(context_)) || wasStopped(); }, timeout_) && !wasStopped();
  if (pa_context_get_state(context_) == PA_CONTEXT_READY) return;
  // A stopped caller leaves the context as it is; if it is still connecting, the next connect
  // waits for it instead of starting over.
  throwIfStopped();
  // Built before dropContext, because lastError reads the error from the context. If the wait ran
  // out, the context has not failed yet, so the timeout is named explicitly.
  const auto error = settled ? lastError("Cannot connect to the sound server")
                             : platform::PlatformError(kDomain, PA_ERR_TIMEOUT,
                                                       "Cannot connect to the sound server: Timeout");
  dropContext();
  throw error;
}

void PulseConnection::newContext() {
  const PulseProperties properties{{PA_PROP_APPLICATION_ID, identity_.applicationId},
                                   {PA_PROP_APPLICATION_ICON_NAME, identity_.iconName}};
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), identity_.name.c_str(),
                                          properties.get());
  if (!context_) {
    throw platform::PlatformError(kDomain, PA_ERR_INTERNAL,
                                  "Cannot connect to the sound server: cannot start the client");
  }
  // Set before the connect begins, so that no state change is missed.
  pa_context_set_state_callback(context_, onContextState, this);
}

void PulseConnection::connectContext() {
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    throw lastError("Cannot connect to the sound server");
  }
}

void PulseConnection::dropContext() {
  established_ = false;
  if (!context_) return;
  // The callbacks go first: disconnecting terminates the context, and onState must not take that
  // for a lost server.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

bool PulseConnection::isGood() const { return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

bool PulseConnection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  if (done()) return true;
  struct Expiry {
    const PulseConnection* connection;
    bool expired = false;
    static void callback(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
      auto* expiry = static_cast<Expiry*>(userdata);
      expiry->expired = true;
      expiry->connection->signal();
    }
  } expiry{this};
  // The timer points at expiry on this stack frame, so it is freed before returning. Waiting gives
  // up the lock while asleep and wakes on signals meant for other waiters too, hence the loop that
  // asks done() again.
  pa_time_event* timer = startTimer(timeout, Expiry::callback, &expiry);
  while (!done() && !expiry.expired) pa_threaded_mainloop_wait(mainloop_);
  stopTimer(timer);
  // The condition decides, not the timer: an answer that arrives together with the timeout still
  // counts.
  return done();
}

void PulseConnection::waitForOperation(pa_operation* operation, const std::string& what) const {
  if (!operation) throw lastError(what);
  // A broken connection ends the wait as well, rather than letting it run to the full timeout.
  waitUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !isGood(); }, timeout_);
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  // Its callback must not run once the caller's result has gone.
  if (!done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  if (!done) throw lastError(what);
}

platform::PlatformError PulseConnection::lastError(const std::string& what) const {
  const int error = context_ ? pa_context_errno(context_) : PA_ERR_CONNECTIONTERMINATED;
  return platform::PlatformError(kDomain, error, what + ": " + pa_strerror(error));
}

pa_time_event* PulseConnection::startTimer(std::chrono::milliseconds after, pa_time_event_cb_t callback,
                                           void* userdata) const {
  const auto when = wallClockIn(after);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
  return api->time_new(api, &when, callback, userdata);
}

void PulseConnection::restartTimer(pa_time_event* timer, std::chrono::milliseconds after) const {
  const auto when = wallClockIn(after);
  pa_threaded_mainloop_get_api(mainloop_)->time_restart(timer, &when);
}

// Clears the caller's pointer, so that stopping the same timer again does nothing.
void PulseConnection::stopTimer(pa_time_event*& timer) const {
  if (!timer) return;
  pa_threaded_mainloop_get_api(mainloop_)->time_free(timer);
  timer = nullptr;
}

void PulseConnection::addListener(PulseConnectionListener* listener) { listeners_.push_back(listener); }

void PulseConnection::removeListener(PulseConnectionListener* listener) { std::erase(listeners_, listener); }

void PulseConnection::tellRecordingStops(const PulseConnectionListener& from) {
  notifyListeners([&](PulseConnectionListener& listener) {
    if (&listener != &from) listener.recordingStops();
  });
}

// A listener may remove itself or another while being told.
template <typename Notify>
void PulseConnection::notifyListeners(Notify notify) {
  // The copy keeps the iteration valid while listeners_ changes, and the search keeps a removed
  // listener, perhaps already destroyed, from being called. With A, B and C listed, if A removes
  // B, only A and C are told.
  const auto listeners = listeners_;
  for (auto* listener : listeners) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) notify(*listener);
  }
}

// The loop's thread. The old context is let go from a timer, never inside
// its own callback.
void PulseConnection::onState(pa_context* context) {
  // Waiters resume only after this thread lets go of the lock, so they find the state as the code
  // below leaves it.
  signal();
  if (context != context_) return;
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      established_ = true;
      subscribe();
      if (recovering_) {
        recovering_ = false;
        stopTimer(giveUpTimer_);
        stopTimer(retryTimer_);
        notifyListeners([](PulseConnectionListener& listener) { listener.serverCameBack(); });
      }
      return;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      // A reconnect attempt failed: the same timer is armed again, until giveUp ends the window.
      if (recovering_) return restartTimer(retryTimer_, kRetryInterval);
      // A first connect that fails never set established_, and connect() reports it. Without
      // listeners nothing is retried, and the dead context stays until the next connect() replaces
      // it.
      if (established_ && !listeners_.empty()) beginRecovery();
      return;
    default:
      return;
  }
}

void PulseConnection::beginRecovery() {
  recovering_ = true;
  established_ = false;
  // Saved while the lost context still holds its error; retry() drops that context, and giveUp()
  // needs the reason later.
  lossReason_ = lastError("Lost the connection to the sound server");
  retryTimer_ = startTimer(kRetryInterval, onRetry, this);
  giveUpTimer_ = startTimer(recoveryWindow_, onGiveUp, this);
  notifyListeners([](PulseConnectionListener& listener) { listener.serverWasLost(); });
}

void PulseConnection::retry() {
  if (!recovering_) return;
  dropContext();
  try {
    // Returning normally only means that the attempt began. Its result arrives in onState, which
    // stops or rearms the timer; an attempt that cannot begin rearms it in the catch.
    newContext();
    connectContext();
  } catch (const platform::PlatformError&) {
    restartTimer(retryTimer_, kRetryInterval);
  }
}

void PulseConnection::giveUp() {
  // A connect() waiting for the recovery reads this flag when signalled below, and then makes an
  // attempt of its own.
  recovering_ = false;
  stopTimer(retryTimer_);
  stopTimer(giveUpTimer_);
  dropContext();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(recoveryWindow_).count();
  // Keeps the code and text of the original loss, not of the last retry; a window of 10,000 ms
  // adds "it did not come back within 10 seconds".
  const platform::PlatformError error(kDomain, lossReason_.code(),
                                      std::string(lossReason_.what()) + "; it did not come back within " +
                                          std::to_string(seconds) + " seconds");
  signal();
  notifyListeners([&](PulseConnectionListener& listener) { listener.serverIsGone(error); });
}

void PulseConnection::subscribe() {
  // A subscription belongs to its context, so each new context needs its own.
  pa_context_set_subscribe_callback(context_, onSubscription, this);
  const auto events = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
  if (pa_operation* subscribing = pa_context_subscribe(context_, events, nullptr, nullptr)) {
    // Dropping the reference does not cancel the request. Its result is not awaited: this runs on
    // the loop's thread, which has to stay free to receive it.
    pa_operation_unref(subscribing);
  }
}

void PulseConnection::onContextState(pa_context* context, void* self) { from(self)->onState(context); }

void PulseConnection::onSubscription(pa_context*, pa_subscription_event_type_t event, std::uint32_t index,
                                     void* self) {
  from(self)->notifyListeners([&](PulseConnectionListener& listener) { listener.serverDidChange(event, index); });
}

void PulseConnection::onRetry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  from(self)->retry();
}

void PulseConnection::onGiveUp(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  from(self)->giveUp();
}

PulseServerInfo PulseConnection::serverInfo() {
  struct Query {
    const PulseConnection* connection;
    PulseServerInfo info;
    static void callback(pa_context*, const pa_server_info* server, void* userdata) {
      auto* query = static_cast<Query*>(userdata);
      if (server) query->info = {text(server->default_sink_name), text(server->default_source_name)};
      query->connection->signal();
    }
  } query{this, {}};
  connect();
  auto guard = lock();
  // The callback writes into query on this stack frame; that holds because waitForOperation
  // cancels an operation it gives up on.
  waitForOperation(pa_context_get_server_info(context_, Query::callback, &query),
                   "Cannot read the sound server's defaults");
  return query.info;
}

// With a list query's start function, e.g. pa_context_get_sink_info_list.
template <typename Info, typename Entry, typename Start>
std::vector<Entry> PulseConnection::list(Start start, Entry (*convert)(const Info&), const char* what) {
  ListQuery<Info, Entry> query{this, {}, false, convert};
  connect();
  auto guard = lock();
  waitForOperation(start(context_, decltype(query)::callback, &query), what);
  // The operation can be done although the server answered with an error, so the flag from the
  // callback is checked separately.
  if (query.failed) throw lastError(what);
  // Callers get index order whatever order the entries arrived in: 7, 2, 5 becomes 2, 5, 7.
  sortByIndex(query.entries);
  return query.entries;
}

std::vector<PulseSourceInfo> PulseConnection::sources() {
  return list(pa_context_get_source_info_list, toSource, "Cannot read the sound server's sources");
}

std::vector<PulseSinkInfo> PulseConnection::sinks() {
  return list(pa_context_get_sink_info_list, toSink, "Cannot read the sound server's sinks");
}

}  // namespace tolvar::linuxbackend::soundserver
