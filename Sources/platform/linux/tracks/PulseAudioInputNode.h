#pragma once

#include <pulse/channelmap.h>
#include <pulse/introspect.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Asynchronous.h"
#include "platform/MicrophoneEngine.h"
#include "platform/linux/soundserver/PulseAudioUnit.h"
#include "platform/linux/soundserver/PulseConnection.h"
#include "platform/linux/soundserver/PulseRecordStream.h"
#include "platform/linux/timing/DriftCorrector.h"
#include "platform/linux/timing/MeasuredTimeline.h"

namespace tolvar::linuxbackend::tracks {

// A microphone engine's input: a record stream on one source of the sound
// server, bound by name (the unit's, or the server's default source at the
// start), delivering that source's own format to the tap in pieces of about
// 250 ms (the tap's buffer size is only a hint). It has one bus, 0.
//
// The tool, not the server, decides what happens when the source goes away:
// the server's default input stands in if it is a real microphone (never a
// monitor, which would copy the system audio), else silence; when the source
// comes back the input returns to it. The server converts a stand-in's audio
// to the bound format, and every moment without audio (a lost device, an
// overflow, a stall, a server restart) reaches the tap as silence. The
// source's clock is measured against the monotonic clock and its audio
// resampled onto it, so the tap receives rate x recording time frames
// however far the device's crystal is off; the recording starts and stops
// at the moments the system audio shares. Each change is told to the
// delegate as one notice, and so is the drift once measured; a server that
// does not come back, as an error.
//
// Threads: the public calls run on the caller's threads and take the loop
// lock; the delegate runs only on the sound server's thread, which copies
// and times each piece and posts it to the node's processing queue; the tap
// runs there, after resampling. Once removeTap() or stopRecording() returns
// no tap call is running or will run.
class PulseAudioInputNode : public platform::AudioInputNode,
                            private soundserver::PulseConnectionListener,
                            private soundserver::PulseRecordStream::Receiver {
 public:
  explicit PulseAudioInputNode(soundserver::PulseConnection& connection);
  ~PulseAudioInputNode() override;
  PulseAudioInputNode(const PulseAudioInputNode&) = delete;
  PulseAudioInputNode& operator=(const PulseAudioInputNode&) = delete;

  // Null when no sound server can be reached.
  platform::AudioUnit* audioUnit() override;
  // The bound source's rate, channels and sample format (s16, s24, s32 or
  // float32; float32 stands in for any other); 0 channels when the source
  // does not exist or the server does not answer.
  platform::AudioFormat outputFormat(std::uint32_t bus) override;
  void removeTap(std::uint32_t bus) override;
  // Made before startRecording(); the stream delivers `format`.
  void installTap(std::uint32_t bus, std::uint32_t bufferSize, const platform::AudioFormat& format,
                  platform::AudioTap tap) override;
  void setDelegate(std::weak_ptr<platform::AudioEngineDelegate> delegate);

  // The engine's start: records the bound source (at the tap's format) and
  // waits (boundedly) until it runs. Throws PlatformError when it cannot, or
  // when stopRecording() is called meanwhile.
  void startRecording();
  // The engine's stop: delivers what was recorded up to now, then
  // disconnects; no tap call follows.
  void stopRecording();

 private:
  enum class Phase { idle, starting, running, stopped };

  std::optional<soundserver::PulseSourceInfo> boundSource();
  void open(const std::string& source);
  void closeStream();
  void finish();

  // The sound server's thread, loop lock held.
  void reconsider();
  void choose(const std::vector<soundserver::PulseSourceInfo>& sources, const std::string& defaultName);
  void switchTo(const std::string& name, const std::string& description);
  std::string describe(const std::string& name) const;
  void process(std::function<timing::CorrectedAudio(timing::DriftCorrector&)> work);
  void deliverSilenceUntil(timing::MeasuredTimeline::Clock::time_point until);
  void drainProcessing();
  void armSilence();
  void tellDrift();
  void notice(const std::string& text);
  void fail(const platform::PlatformError& error);

  void serverDidChange(pa_subscription_event_type_t event, std::uint32_t index) override;
  void serverWasLost() override;
  void serverCameBack() override;
  void serverIsGone(const platform::PlatformError& error) override;
  void recordStreamIsReady() override;
  void recordStreamDidRead(std::span<const std::byte> bytes, timing::MeasuredTimeline::Clock::time_point capturedAt,
                           timing::MeasuredTimeline::Clock::time_point arrivedBy) override;
  void recordStreamDidOverflow() override;
  void recordStreamDidEnd(bool sourceGone, const platform::PlatformError& error) override;

  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* self);
  static void onSilenceTick(pa_mainloop_api* api, pa_time_event* event, const struct timeval* time, void* self);

  soundserver::PulseConnection& connection_;
  std::optional<platform::PlatformError> connectError_;
  soundserver::PulseAudioUnit unit_;

  // Guarded by the loop lock.
  std::weak_ptr<platform::AudioEngineDelegate> delegate_;
  std::optional<platform::AudioFormat> tapFormat_;
  Phase phase_ = Phase::idle;
  bool stopRequested_ = false;
  bool listening_ = false;
  bool failed_ = false;
  std::optional<platform::PlatformError> startError_;
  bool ready_ = false;
  soundserver::PulseSourceInfo bound_;
  platform::AudioFormat streamFormat_;
  pa_sample_spec spec_{};
  pa_channel_map channels_{};
  // The source being recorded (bound or stand-in), empty for silence; its
  // stream is null while it is away.
  std::string currentName_;
  std::unique_ptr<soundserver::PulseRecordStream> stream_;
  bool receiving_ = false;
  std::optional<timing::MeasuredTimeline> timeline_;
  std::optional<timing::MeasuredTimeline::Clock::time_point> stopAt_;
  pa_time_event* silenceTimer_ = nullptr;
  soundserver::PulseOperations queries_;
  std::string queriedDefault_;
  std::vector<soundserver::PulseSourceInfo> queriedSources_;
  std::vector<soundserver::PulseSourceInfo> knownSources_;
  // The tap's side, shared with the work on the processing queue.
  struct Delivery;
  const std::shared_ptr<Delivery> delivery_;
  platform::SerialQueue processing_;
};

}  // namespace tolvar::linuxbackend::tracks
