#pragma once

#include <pulse/channelmap.h>
#include <pulse/sample.h>
#include <pulse/subscribe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Asynchronous.h"
#include "platform/PlatformError.h"
#include "platform/linux/soundserver/PulseConnection.h"
#include "platform/linux/soundserver/PulseRecordStream.h"
#include "platform/linux/timing/DriftCorrector.h"
#include "platform/linux/timing/MeasuredTimeline.h"
#include "platform/linux/timing/RecordingMoments.h"
#include "platform/linux/tracks/TrackProcessing.h"

namespace tolvar::linuxbackend::tracks {

// A track: pieces from one device at a time, placed on the monotonic clock
// from the recording's shared start to its shared stop. It owns all that the
// system audio and the microphone have in common: the start and its time
// limit, the first placement of each new device's audio, the rate estimate
// and the drift correction, silence for time nobody captured, the silence
// timer, the stop with its last piece, and the drain. A concrete track says
// only which device to record (chooseDevice) and where its audio and its
// news go (the sink and the reports given to start).
//
// Threads: start and stop block, boundedly, on the caller's thread (never the
// sound server's or the main thread); abandonStart comes from any thread.
// Everything else runs on the sound server's thread with the loop lock held,
// and only times pieces and hands them over: resampling and the sink run on
// the processing queue, in order. Once stop returns, no sink call and no
// report follows.
class ClockPlacedTrack : private soundserver::PulseConnectionListener,
                         private soundserver::PulseRecordStream::Receiver {
 public:
  using Clock = std::chrono::steady_clock;
  using Timing = timing::MeasuredTimeline::Timing;

  // What the track tells its owner's delegate; any thread.
  struct Reports {
    std::function<void(const std::string&)> notice;
    std::function<void(const std::string&)> measurement;
    std::function<void(const platform::PlatformError&)> failure;
  };
  // Where the audio goes, on the processing queue, one call at a time, in
  // order: contiguous frames from `position` on the recording's timeline.
  using Sink = TrackProcessing::Sink;

  // What tells one kind of track from the other.
  struct Kind {
    timing::RecordingMoments::Track moment;
    // How its device's pieces are timed: as captured (jitter both ways) or
    // in late-only bursts.
    Timing timing;
    // The start's error begins with this, e.g. "Cannot record from the microphone".
    const char* failure;
    // The record stream's name on the server.
    const char* streamName;
    // The devices whose coming and going makes the track choose again.
    pa_subscription_event_type_t devices;
    // A start fails when the device it opened goes away, instead of choosing again.
    bool startsOnNamedDevice;
  };

  // The two kinds of track.
  static const Kind kSystemAudio;
  static const Kind kMicrophone;

  // The stream's format on the server.
  struct Format {
    pa_sample_spec spec{};
    pa_channel_map channels{};
    platform::SampleFormat sampleFormat = platform::SampleFormat::float32;
  };

  ClockPlacedTrack(const ClockPlacedTrack&) = delete;
  ClockPlacedTrack& operator=(const ClockPlacedTrack&) = delete;

 protected:
  ClockPlacedTrack(std::shared_ptr<soundserver::PulseConnection> connection, Kind kind,
                   TrackProcessing::Executor processing);
  // The concrete track calls stop() in its own destructor, while its device
  // policy still exists.
  ~ClockPlacedTrack() override;

  // Connects, asks for the stream's format (prepare), sets the track's
  // origin, chooses a device and waits until it records. Throws
  // PlatformError when it cannot, or when the start is abandoned meanwhile;
  // a failed start leaves nothing running. Once only.
  void start(Reports reports, Sink sink);
  // Delivers what was captured up to the shared stop (silence for what was
  // not), lets go of the server and waits until the sink has had it all. A
  // start under way gives up first. Idempotent.
  void stop();
  // Any thread: a start under way gives up at once.
  void abandonStart();
  // Reports that reach `delegate` through its three methods while it exists.
  template <typename Delegate>
  static Reports reportsTo(std::weak_ptr<Delegate> delegate, void (Delegate::*notice)(const std::string&),
                           void (Delegate::*measurement)(const std::string&),
                           void (Delegate::*failure)(const platform::PlatformError&)) {
    return Reports{[delegate, notice](const std::string& text) { tell(delegate, notice, text); },
                   [delegate, measurement](const std::string& text) { tell(delegate, measurement, text); },
                   [delegate, failure](const platform::PlatformError& error) { tell(delegate, failure, error); }};
  }

  // Loop lock held: tools for the device policy.
  // Records `source` (the server's default source when empty); false when
  // the server refused at once (while starting, the start fails).
  bool record(const std::string& source, const std::string& description);
  // No device to record: silence stands in until one comes.
  void recordNothing();
  void fail(const platform::PlatformError& error);
  void notice(const std::string& text);
  bool starting() const { return phase_ == Phase::starting; }
  bool active() const { return (phase_ == Phase::starting || phase_ == Phase::running) && !failed_; }
  // The description of the source recorded last.
  const std::string& sourceDescription() const { return description_; }
  bool recording() const { return stream_ != nullptr; }
  soundserver::PulseConnection& connection() const { return *connection_; }
  soundserver::PulseOperations& queries() { return queries_; }

 private:
  enum class Phase { idle, starting, running, stopped };

  // Outside the loop lock, once connected: the stream's format. Throws PlatformError.
  virtual Format prepare() = 0;
  // Loop lock held: look at the server and record() what should be recorded
  // now, or recordNothing(). Called at the start, when a device came or went
  // and when the server came back.
  virtual void chooseDevice() = 0;
  // Loop lock held: the server came back after a loss.
  virtual void serverCameBackNotice() {}
  // Loop lock held: the device being recorded delivers.
  virtual void deviceIsRecording() {}
  // Loop lock held: names the device in the drift log, e.g. "The microphone \"Desk\"".
  virtual std::string driftSubject() const = 0;

  void begin(const Format& format, Reports reports, Sink sink);
  void waitUntilRecording();
  void endStart();
  void catchUpToStop();
  void beginStop();
  void finish();
  void letGo();
  void drain();
  void dropStream();
  void armSilence();
  void placeSilenceUntil(Clock::time_point until);
  void hold(std::size_t bytes, Clock::time_point lastFrameAt);
  void placeHeld();
  void place(std::size_t bytes, Clock::time_point lastFrameAt);
  std::optional<Clock::time_point> stopMoment() const;
  void post(const TrackProcessing::Note& note);
  void tellDrift();
  platform::PlatformError startFailure(long code, const std::string& reason) const;
  template <typename Delegate, typename What>
  static void tell(const std::weak_ptr<Delegate>& delegate, void (Delegate::*method)(const What&), const What& what) {
    if (const auto receiver = delegate.lock()) (*receiver.*method)(what);
  }

  void serverDidChange(pa_subscription_event_type_t event, std::uint32_t index) override;
  void serverWasLost() override;
  void serverCameBack() override;
  void serverIsGone(const platform::PlatformError& error) override;
  void recordingStops() override;
  void recordStreamIsReady() override;
  void recordStreamDidRead(std::size_t bytes, Clock::time_point capturedAt, Clock::time_point arrivedBy) override;
  void recordStreamDidOverflow() override;
  void recordStreamDidPause(Clock::duration length) override;
  void recordStreamDidEnd(bool sourceGone, const platform::PlatformError& error) override;

  static void onSilenceTick(pa_mainloop_api* api, pa_time_event* event, const struct timeval* time, void* self);

  const std::shared_ptr<soundserver::PulseConnection> connection_;
  const Kind kind_;
  const TrackProcessing::Executor processingQueue_;

  // Loop lock held.
  Phase phase_ = Phase::idle;
  bool abandoned_ = false;
  bool failed_ = false;
  bool listening_ = false;
  std::optional<platform::PlatformError> startError_;
  Reports reports_;
  Format format_;
  std::size_t frameBytes_ = 0;
  soundserver::PulseOperations queries_;
  std::unique_ptr<soundserver::PulseRecordStream> stream_;
  std::string description_;
  // The current stream is connected; it has delivered audio.
  bool ready_ = false;
  bool receiving_ = false;
  std::optional<timing::MeasuredTimeline> timeline_;
  std::optional<Clock::time_point> stopAt_;
  // A new device's first pieces, held until they are placed (see place()).
  struct HeldStart {
    std::vector<std::byte> bytes;
    Clock::time_point firstArrival;
    Clock::time_point earliestStart;
  };
  std::optional<HeldStart> held_;
  bool placedAny_ = false;
  pa_time_event* silenceTimer_ = nullptr;
  bool silenceArmed_ = false;
  // Shared with the work queued on the processing thread.
  std::shared_ptr<TrackProcessing> processing_;
};

}  // namespace tolvar::linuxbackend::tracks
