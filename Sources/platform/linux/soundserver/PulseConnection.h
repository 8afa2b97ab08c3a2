#pragma once

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/sample.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PlatformError.h"
#include "platform/linux/timing/RecordingMoments.h"

namespace tolvar::linuxbackend::soundserver {

// What a user of the shared connection hears of the server. Every call runs
// on the sound server's thread with the loop lock held: only hand over.
class PulseConnectionListener {
 public:
  virtual ~PulseConnectionListener() = default;
  // A sink or source came, went or changed, or the server's defaults did.
  virtual void serverDidChange(pa_subscription_event_type_t event, std::uint32_t index) = 0;
  // The server went away; the connection is trying to get it back. Streams
  // of the old context are dead and must be let go.
  virtual void serverWasLost() = 0;
  // A new connection is ready after a loss.
  virtual void serverCameBack() = 0;
  // The server did not come back in time; nothing more follows.
  virtual void serverIsGone(const platform::PlatformError& error) = 0;
  // Another track of the recording begins its stop, at the moment they share.
  virtual void recordingStops() {}
};

// The queries a user of the shared connection has under way, so that none
// calls back once that user stops. Lock held for every call.
class PulseOperations {
 public:
  PulseOperations() = default;
  ~PulseOperations() { cancelAll(); }
  PulseOperations(const PulseOperations&) = delete;
  PulseOperations& operator=(const PulseOperations&) = delete;

  // Keeps `operation` (false when it could not be started, i.e. null).
  bool track(pa_operation* operation) {
    if (!operation) return false;
    std::erase_if(operations_, [](pa_operation* kept) {
      if (pa_operation_get_state(kept) == PA_OPERATION_RUNNING) return false;
      pa_operation_unref(kept);
      return true;
    });
    operations_.push_back(operation);
    return true;
  }

  void cancelAll() {
    for (pa_operation* operation : operations_) {
      pa_operation_cancel(operation);
      pa_operation_unref(operation);
    }
    operations_.clear();
  }

 private:
  std::vector<pa_operation*> operations_;
};

// The server's current defaults; empty when it has none.
struct PulseServerInfo {
  std::string defaultSinkName;
  std::string defaultSourceName;
};

// What we keep of one sound-server sink (an output).
struct PulseSinkInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::string monitorSourceName;
};

// What we keep of one sound-server source (an input, or a sink's monitor).
struct PulseSourceInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  pa_sample_spec sampleSpec{};
  pa_channel_map channelMap{};
  bool isMonitor = false;
};

// How the client shows in mixers and in the desktop's indicator of who
// records: its name, its application id and the name of its icon.
struct PulseClientIdentity {
  std::string name;
  std::string applicationId;
  std::string iconName;
};

// The one connection to the sound server for the whole run, shared by the
// system stream, the microphone and the device lookups, on one libpulse
// threaded main loop. Nothing connects, and no thread starts, before the
// first use. A server that goes away while someone listens is called back
// for a while (the recovery window); without listeners the next use simply
// connects again.
//
// Threads: public calls other than signal() must not be made from the loop's
// own thread. Calls marked "lock held" need a Lock; the rest take it.
class PulseConnection {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::chrono::seconds kRecoveryWindow{10};

  // Connects honouring PULSE_SERVER and never autospawns a server. Every
  // connect, and every wait for an answer, gives up after `timeout`.
  explicit PulseConnection(PulseClientIdentity identity, std::chrono::milliseconds timeout = kConnectTimeout,
                           std::chrono::milliseconds recoveryWindow = kRecoveryWindow);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Makes sure the connection is ready. Throws PlatformError "Cannot connect
  // to the sound server: <reason>" whose code is the libpulse error number
  // (PA_ERR_ACCESS when the server refuses us, PA_ERR_TIMEOUT when it does
  // not answer). A wait stops early once `*stopped` (read with the lock
  // held; the stopper signals) becomes true.
  void connect(const bool* stopped = nullptr);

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

  // Lock held. The current context: null before the first connect, and it
  // changes when the server comes back.
  pa_context* context() const { return context_; }
  bool isGood() const;
  // Lock held: waits until `done` holds or `timeout` passes (then false).
  // Everything that waits for the server waits here; callbacks that change
  // what `done` reads must call signal().
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;
  // Lock held: waits until `operation` is done and releases it. Throws
  // lastError(what) when it could not be started (null), the connection
  // fails or the server does not answer in time.
  void waitForOperation(pa_operation* operation, const std::string& what) const;
  // Wakes every waiter; from callbacks on the loop's thread.
  void signal() const { pa_threaded_mainloop_signal(mainloop_, 0); }
  // The current libpulse error as a platform error, e.g. for `what`
  // "Cannot read the sources" (lock held).
  platform::PlatformError lastError(const std::string& what) const;
  // Where the tracks recorded over this connection start and stop together.
  timing::RecordingMoments& moments() { return moments_; }

  // Lock held: one-shot timers on the loop (restart them to repeat).
  pa_time_event* startTimer(std::chrono::milliseconds after, pa_time_event_cb_t callback, void* userdata) const;
  void restartTimer(pa_time_event* timer, std::chrono::milliseconds after) const;
  void stopTimer(pa_time_event*& timer) const;

  // Lock held: listeners hear of changes and losses until removed.
  void addListener(PulseConnectionListener* listener);
  void removeListener(PulseConnectionListener* listener);
  // Lock held: every listener but `from` hears that the recording stops.
  void tellRecordingStops(const PulseConnectionListener& from);

  // Queries; each connects first and throws PlatformError when the server
  // cannot be reached or does not answer.
  PulseServerInfo serverInfo();
  std::vector<PulseSourceInfo> sources();  // in index order, monitors included
  std::vector<PulseSinkInfo> sinks();      // in index order

 private:
  void startLoop();
  void newContext();
  void dropContext();
  // Throws lastError when the connect cannot even begin.
  void connectContext();
  void onState(pa_context* context);
  void beginRecovery();
  void retry();
  void giveUp();
  void subscribe();
  template <typename Notify>
  void notifyListeners(Notify notify);
  template <typename Info, typename Entry, typename Start>
  std::vector<Entry> list(Start start, Entry (*convert)(const Info&), const char* what);

  static void onContextState(pa_context* context, void* self);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index,
                             void* self);
  static void onRetry(pa_mainloop_api* api, pa_time_event* timer, const struct timeval* time, void* self);
  static void onGiveUp(pa_mainloop_api* api, pa_time_event* timer, const struct timeval* time, void* self);

  const PulseClientIdentity identity_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds recoveryWindow_;
  pa_threaded_mainloop* mainloop_;
  std::once_flag started_;
  bool running_ = false;

  // Lock held.
  pa_context* context_ = nullptr;
  bool established_ = false;
  bool recovering_ = false;
  platform::PlatformError lossReason_;
  pa_time_event* retryTimer_ = nullptr;
  pa_time_event* giveUpTimer_ = nullptr;
  std::vector<PulseConnectionListener*> listeners_;
  timing::RecordingMoments moments_;
};

}  // namespace tolvar::linuxbackend::soundserver
