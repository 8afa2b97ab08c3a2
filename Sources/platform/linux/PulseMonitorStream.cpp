#include "platform/linux/PulseMonitorStream.h"

#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <asio/post.hpp>

#include "platform/linux/BackgroundThread.h"

namespace tolvar::linuxbackend {

namespace {

constexpr const char* kDomain = "pulse.stream";
// About 23 ms at 44100 Hz: small enough that data arrives promptly even from
// a sink that renders in large blocks.
constexpr std::uint32_t kFragmentFrames = 1024;
constexpr pa_usec_t kSilenceInterval = 100 * PA_USEC_PER_MSEC;

PulseMonitorStream* from(void* self) { return static_cast<PulseMonitorStream*>(self); }

}  // namespace

PulseMonitorStream::PulseMonitorStream(const platform::StreamConfiguration& configuration,
                                       std::weak_ptr<platform::StreamDelegate> delegate)
    : configuration_(configuration), delegate_(std::move(delegate)) {}

PulseMonitorStream::~PulseMonitorStream() {
  std::lock_guard guard(lifecycle_);
  stop();
}

void PulseMonitorStream::addStreamOutput(std::weak_ptr<platform::StreamOutput> output,
                                         platform::StreamOutputType type, platform::SerialQueue queue) {
  std::lock_guard guard(lifecycle_);
  if (phase_ != Phase::idle) {
    throw platform::PlatformError(kDomain, PA_ERR_BADSTATE, "Cannot add an output to a stream that has started");
  }
  if (type == platform::StreamOutputType::audio) outputs_.emplace_back(std::move(output), std::move(queue));
}

// Both operations let go of the stream before completing, so nothing of it
// outlives the completion on this thread (its outputs' queues may go next).
void PulseMonitorStream::startCapture(platform::Completion<> completion) {
  runOnBackgroundThread([self = shared_from_this(), completion = std::move(completion)]() mutable {
    std::exception_ptr error;
    try {
      self->start();
    } catch (...) {
      error = std::current_exception();
    }
    self.reset();
    completion(std::move(error));
  });
}

void PulseMonitorStream::stopCapture(platform::Completion<> completion) {
  runOnBackgroundThread([self = shared_from_this(), completion = std::move(completion)]() mutable {
    {
      std::lock_guard guard(self->lifecycle_);
      self->stop();
    }
    self.reset();
    completion(nullptr);
  });
}

// On the starting thread: connects, then waits until the first monitor is
// being recorded. A failed start leaves nothing running.
void PulseMonitorStream::start() {
  std::lock_guard guard(lifecycle_);
  if (phase_ != Phase::idle) {
    throw platform::PlatformError(kDomain, PA_ERR_BADSTATE, "The capture stream has already been started");
  }
  // A stream starts once, even when it cannot connect.
  phase_ = Phase::stopped;
  connection_ = PulseConnection::connect("tolvar-audio-capture");
  {
    auto lock = connection_->lock();
    phase_ = Phase::starting;
    timeline_.emplace(configuration_.sampleRate, StreamTimeline::Clock::now());
    pa_context* context = connection_->context();
    pa_context_set_state_callback(context, onContextState, this);
    pa_context_set_subscribe_callback(context, onSubscription, this);
    const auto events = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* subscribing = pa_context_subscribe(context, events, nullptr, nullptr)) {
      pa_operation_unref(subscribing);
    }
    silenceTimer_ = pa_context_rttime_new(context, pa_rtclock_now() + kSilenceInterval, onSilenceTick, this);
    followDefaultSink();
    while (!recording_ && !startError_) pa_threaded_mainloop_wait(connection_->mainloop());
    if (!startError_) {
      phase_ = Phase::running;
      return;
    }
  }
  const platform::PlatformError error = *startError_;
  stop();
  throw error;
}

// With the lifecycle mutex held. Afterwards no callback runs.
void PulseMonitorStream::stop() {
  if (connection_) {
    {
      auto lock = connection_->lock();
      phase_ = Phase::stopped;
      dropRecording();
      stopSilenceTimer();
      pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
      pa_context_set_state_callback(connection_->context(), nullptr, nullptr);
    }
    connection_.reset();
  }
  phase_ = Phase::stopped;
}

bool PulseMonitorStream::active() const { return (phase_ == Phase::starting || phase_ == Phase::running) && !failed_; }

void PulseMonitorStream::followDefaultSink() {
  pa_operation* asking = pa_context_get_server_info(connection_->context(), onServerInfo, this);
  if (!asking) return fail(connection_->lastError("Cannot ask the sound server for its default output"));
  pa_operation_unref(asking);
}

void PulseMonitorStream::onDefaultSink(const char* sinkName) {
  if (!active()) return;
  if (!sinkName || !*sinkName) return noSink();
  if (stream_ && recordedSink_ == sinkName) return;
  pa_operation* asking = pa_context_get_sink_info_by_name(connection_->context(), sinkName, onSinkInfo, this);
  if (!asking) return fail(connection_->lastError("Cannot ask the sound server about its default output"));
  pa_operation_unref(asking);
}

// `sink` is null when the default names no sink: it went away before the
// server answered, or the server has none (PipeWire then names the default
// "@DEFAULT_SINK@", and for a moment after a removal still the old sink).
// Asking again at once would spin; the event of a new sink or default makes
// us look again, and silence stands in meanwhile.
void PulseMonitorStream::onSink(const pa_sink_info* sink) {
  if (!active()) return;
  if (!sink || !sink->monitor_source_name) return noSink();
  if (stream_ && recordedSink_ == sink->name) return;
  record(sink->name, sink->monitor_source_name);
}

void PulseMonitorStream::record(const std::string& sinkName, const std::string& monitorName) {
  dropRecording();
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, configuration_.sampleRate,
                            static_cast<std::uint8_t>(configuration_.channelCount)};
  pa_channel_map channels{};
  pa_channel_map_init_extend(&channels, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  stream_ = pa_stream_new(connection_->context(), "System audio", &spec, &channels);
  if (!stream_) return fail(connection_->lastError("Cannot record the output " + sinkName));
  recordedSink_ = sinkName;
  pa_stream_set_state_callback(stream_, onStreamStateChanged, this);
  pa_stream_set_read_callback(stream_, onStreamReadable, this);
  pa_stream_set_overflow_callback(stream_, onStreamOverflow, this);
  pa_buffer_attr buffering{};
  buffering.maxlength = buffering.tlength = buffering.prebuf = buffering.minreq = static_cast<std::uint32_t>(-1);
  buffering.fragsize = static_cast<std::uint32_t>(kFragmentFrames * pa_frame_size(&spec));
  // DONT_MOVE: when the sink goes away the server would move us to the
  // default source, a microphone; instead the stream ends and we follow.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  if (pa_stream_connect_record(stream_, monitorName.c_str(), &buffering, flags) < 0) {
    fail(connection_->lastError("Cannot record the output " + sinkName));
  }
}

void PulseMonitorStream::dropRecording() {
  recording_ = false;
  receiving_ = false;
  recordedSink_.clear();
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

// The recorded sink is gone; silence stands in until the new default's
// monitor delivers.
void PulseMonitorStream::lostSink() {
  dropRecording();
  followDefaultSink();
}

void PulseMonitorStream::noSink() {
  dropRecording();
  if (phase_ == Phase::starting) {
    startError_ = platform::PlatformError(kDomain, PA_ERR_NOENTITY, "The sound server has no output to record");
    connection_->signal();
  }
}

void PulseMonitorStream::onStreamState(pa_stream* stream) {
  if (phase_ == Phase::stopped) return;
  connection_->signal();
  if (stream != stream_ || !active()) return;
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      recording_ = true;
      timeline_->markBreak();
      return;
    case PA_STREAM_FAILED: {
      // A failed context is reported by its own callback.
      if (!connection_->isGood()) return;
      const int reason = pa_context_errno(connection_->context());
      if (reason == PA_ERR_KILLED || reason == PA_ERR_NOENTITY) return lostSink();
      return fail(connection_->lastError("Cannot record the sound server's output"));
    }
    default:
      return;
  }
}

void PulseMonitorStream::onReadable(pa_stream* stream) {
  if (stream != stream_ || !active()) return;
  const std::size_t frameBytes = sizeof(float) * configuration_.channelCount;
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0) return fail(connection_->lastError("Cannot read the system audio"));
    if (bytes == 0) return;
    receiving_ = true;
    const auto frames = static_cast<std::int64_t>(bytes / frameBytes);
    const std::int64_t position = timeline_->place(frames, capturedAt(stream, frames));
    // No data is a hole the server reports: its time is skipped, so the
    // writer fills it with silence.
    if (data) {
      const auto* samples = static_cast<const float*>(data);
      deliver(position, std::vector<float>(samples, samples + bytes / sizeof(float)));
    }
    pa_stream_drop(stream);
  }
}

// When the first of `frames` frames at the read index was captured: now, less
// the stream's latency (the server's timing info, interpolated), and at least
// the chunk's own length, which was all captured before now.
StreamTimeline::Clock::time_point PulseMonitorStream::capturedAt(pa_stream* stream, std::int64_t frames) const {
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &latency, &negative) < 0 || negative) latency = 0;
  const std::chrono::duration<double> length(static_cast<double>(frames) / configuration_.sampleRate);
  return StreamTimeline::Clock::now() -
         std::max<StreamTimeline::Clock::duration>(std::chrono::microseconds(latency),
                                                   std::chrono::duration_cast<StreamTimeline::Clock::duration>(length));
}

void PulseMonitorStream::deliver(std::int64_t position, std::vector<float> samples) {
  auto buffer = std::make_shared<const platform::SampleBuffer>(platform::SampleBuffer{
      true, platform::MediaTime{position, static_cast<std::int32_t>(configuration_.sampleRate)},
      configuration_.sampleRate, configuration_.channelCount, std::move(samples)});
  for (const auto& [output, queue] : outputs_) {
    asio::post(queue, [output = output, buffer] {
      if (const auto receiver = output.lock()) receiver->streamDidOutputSampleBuffer(buffer, platform::StreamOutputType::audio);
    });
  }
}

void PulseMonitorStream::stopSilenceTimer() {
  if (!silenceTimer_) return;
  pa_threaded_mainloop_get_api(connection_->mainloop())->time_free(silenceTimer_);
  silenceTimer_ = nullptr;
}

// Until a monitor delivers (at the start, after a move, or while no sink is
// left) the timeline is filled with silence up to the present, so the
// recording starts when capture starts and lasts as long as it runs. Audio
// that then arrives goes after that silence, never over it.
void PulseMonitorStream::deliverSilence() {
  if (phase_ != Phase::running || failed_ || receiving_) return;
  const auto now = StreamTimeline::Clock::now();
  if (const std::int64_t frames = timeline_->lag(now); frames > 0) {
    const auto missing = std::chrono::duration_cast<StreamTimeline::Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames) / configuration_.sampleRate));
    deliver(timeline_->place(frames, now - missing),
            std::vector<float>(static_cast<std::size_t>(frames) * configuration_.channelCount, 0.0f));
  }
}

void PulseMonitorStream::fail(const platform::PlatformError& error) {
  if (phase_ == Phase::starting) {
    if (!startError_) startError_ = error;
    connection_->signal();
    return;
  }
  if (!active()) return;
  failed_ = true;
  dropRecording();
  stopSilenceTimer();
  if (const auto delegate = delegate_.lock()) delegate->streamDidStopWithError(error);
}

void PulseMonitorStream::onContextState(pa_context* context, void* self) {
  auto* stream = from(self);
  if (stream->phase_ == Phase::stopped) return;
  stream->connection_->signal();
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
    stream->fail(stream->connection_->lastError("Lost the connection to the sound server"));
  }
}

void PulseMonitorStream::onSubscription(pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* self) {
  auto* stream = from(self);
  if (!stream->active()) return;
  const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // Sinks coming and going, and the server's defaults; not volume changes.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
      (facility == PA_SUBSCRIPTION_EVENT_SINK && type != PA_SUBSCRIPTION_EVENT_CHANGE)) {
    stream->followDefaultSink();
  }
}

void PulseMonitorStream::onServerInfo(pa_context*, const pa_server_info* info, void* self) {
  from(self)->onDefaultSink(info ? info->default_sink_name : nullptr);
}

void PulseMonitorStream::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
  if (eol > 0) return;
  from(self)->onSink(eol < 0 ? nullptr : info);
}

void PulseMonitorStream::onStreamStateChanged(pa_stream* stream, void* self) { from(self)->onStreamState(stream); }

void PulseMonitorStream::onStreamReadable(pa_stream* stream, std::size_t, void* self) { from(self)->onReadable(stream); }

void PulseMonitorStream::onStreamOverflow(pa_stream* stream, void* self) {
  auto* monitor = from(self);
  if (stream == monitor->stream_) monitor->timeline_->markBreak();
}

void PulseMonitorStream::onSilenceTick(pa_mainloop_api*, pa_time_event* timer, const struct timeval*, void* self) {
  auto* stream = from(self);
  stream->deliverSilence();
  pa_context_rttime_restart(stream->connection_->context(), timer, pa_rtclock_now() + kSilenceInterval);
}

}  // namespace tolvar::linuxbackend
