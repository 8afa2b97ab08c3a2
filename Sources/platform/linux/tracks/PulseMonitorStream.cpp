#include "platform/linux/tracks/PulseMonitorStream.h"

#include <pulse/error.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>
#include <future>

#include "platform/linux/BackgroundThread.h"
#include "platform/linux/timing/MeasuredTimeline.h"

namespace tolvar::linuxbackend::tracks {

namespace {

constexpr const char* kDomain = "pulse.stream";
constexpr const char* kRecordFailure = "Cannot record the sound server's output";
// How long the first monitor may take to start, and the stop to fetch the
// last partial piece.
constexpr std::chrono::seconds kStartTimeout{5};
constexpr std::chrono::milliseconds kLastPieceTimeout{300};
constexpr std::chrono::seconds kDrainTimeout{1};
// How long a new stream's first pieces are held to place them by their
// earliest arrival: longer would keep a full disk or a kill from the first
// audio.
constexpr std::chrono::milliseconds kHeldStart{300};

PulseMonitorStream* from(void* self) { return static_cast<PulseMonitorStream*>(self); }

}  // namespace

PulseMonitorStream::PulseMonitorStream(std::shared_ptr<soundserver::PulseConnection> connection,
                                       const platform::StreamConfiguration& configuration,
                                       std::weak_ptr<platform::StreamDelegate> delegate)
    : connection_(std::move(connection)),
      configuration_(configuration),
      delegate_(std::move(delegate)),
      processing_(newProcessingQueue()) {}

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
    self->abandonStart();
    {
      std::lock_guard guard(self->lifecycle_);
      self->stop();
    }
    self->drainOutputs();
    self.reset();
    completion(nullptr);
  });
}

// The buffers posted before the stop reach the outputs before its completion.
void PulseMonitorStream::drainOutputs() {
  std::vector<platform::SerialQueue> queues{processing_};
  for (const auto& [output, queue] : outputs_) queues.push_back(queue);
  for (const auto& queue : queues) {
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    asio::post(queue, [drained] { drained->set_value(); });
    done.wait_for(kDrainTimeout);
  }
}

// A start still waiting gives up at once; the stop then follows it.
void PulseMonitorStream::abandonStart() {
  auto lock = connection_->lock();
  abandoned_ = true;
  connection_->signal();
}

// On the starting thread: connects, then waits until the first monitor is
// being recorded. A failed start leaves nothing running.
void PulseMonitorStream::start() {
  std::lock_guard guard(lifecycle_);
  if (phase_ != Phase::idle) {
    throw platform::PlatformError(kDomain, PA_ERR_BADSTATE, "The capture stream has already been started");
  }
  {
    auto lock = connection_->lock();
    // A stream starts once, even when it cannot connect.
    phase_ = Phase::stopped;
    if (abandoned_) throw platform::PlatformError(kDomain, PA_ERR_BADSTATE, std::string(kRecordFailure) + ": stopped while starting");
  }
  connection_->connect(&abandoned_);
  {
    auto lock = connection_->lock();
    phase_ = Phase::starting;
    const auto origin = connection_->moments().start(timing::RecordingMoments::Track::system, timing::MeasuredTimeline::Clock::now());
    timeline_.emplace(configuration_.sampleRate, origin, timing::MeasuredTimeline::Timing::inBursts);
    corrector_ = std::make_shared<timing::DriftCorrector>(platform::SampleFormat::float32, configuration_.channelCount,
                                                  configuration_.sampleRate);
    connection_->addListener(this);
    listening_ = true;
    armSilence();
    followDefaultSink();
    const bool settled =
        connection_->waitUntil([this] { return recording_ || startError_ || abandoned_; }, kStartTimeout);
    if (!settled) startError_ = platform::PlatformError(kDomain, PA_ERR_TIMEOUT, std::string(kRecordFailure) + ": Timeout");
    if (!startError_ && abandoned_) {
      startError_ = platform::PlatformError(kDomain, PA_ERR_BADSTATE, std::string(kRecordFailure) + ": stopped while starting");
    }
    if (!startError_) {
      phase_ = Phase::running;
      return;
    }
  }
  const platform::PlatformError error = *startError_;
  stop();
  throw error;
}

// With the lifecycle mutex held. Delivers what the monitor recorded up to
// now (silence for what it could not), then lets go; no callback follows.
void PulseMonitorStream::stop() {
  auto lock = connection_->lock();
  if (phase_ == Phase::running && !failed_) {
    stopAt_ = connection_->moments().stop(timing::RecordingMoments::Track::system, timing::MeasuredTimeline::Clock::now());
    placeHeld();
    if (stream_ && receiving_) {
      stream_->hurry();
      connection_->waitUntil([&] { return !stream_ || timeline_->timeline().reaches(*stopAt_, stream_->caughtUp()); },
                             kLastPieceTimeout);
    }
    deliverSilenceUntil(*stopAt_);
    const auto end = timeline_->timeline().end();
    process([end](timing::DriftCorrector& corrector) { return corrector.finish(end); });
  }
  phase_ = Phase::stopped;
  dropRecording();
  queries_.cancelAll();
  connection_->stopTimer(silenceTimer_);
  if (listening_) connection_->removeListener(this);
  listening_ = false;
}

bool PulseMonitorStream::active() const { return (phase_ == Phase::starting || phase_ == Phase::running) && !failed_; }

void PulseMonitorStream::followDefaultSink() {
  if (!queries_.track(pa_context_get_server_info(connection_->context(), onServerInfo, this))) {
    fail(connection_->lastError("Cannot ask the sound server for its default output"));
  }
}

void PulseMonitorStream::onDefaultSink(const char* sinkName) {
  if (!active()) return;
  if (!sinkName || !*sinkName) return noSink();
  if (stream_ && recordedSink_ == sinkName) return;
  if (!queries_.track(pa_context_get_sink_info_by_name(connection_->context(), sinkName, onSinkInfo, this))) {
    fail(connection_->lastError("Cannot ask the sound server about its default output"));
  }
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
  record(sink->name, sink->description ? sink->description : sink->name, sink->monitor_source_name);
}

void PulseMonitorStream::record(const std::string& sinkName, const std::string& description,
                                const std::string& monitorName) {
  dropRecording();
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, configuration_.sampleRate,
                            static_cast<std::uint8_t>(configuration_.channelCount)};
  pa_channel_map channels{};
  pa_channel_map_init_extend(&channels, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  try {
    stream_ = std::make_unique<soundserver::PulseRecordStream>(*connection_, static_cast<Receiver&>(*this), "Cannot record the output " + sinkName,
                                                  "System audio", spec, &channels, monitorName);
    recordedSink_ = sinkName;
    recordedDescription_ = description;
  } catch (const platform::PlatformError& error) {
    fail(error);
  }
}

// Silence stands in until another monitor is recorded.
void PulseMonitorStream::dropRecording() {
  placeHeld();
  const bool wasReceiving = receiving_;
  recording_ = false;
  receiving_ = false;
  recordedSink_.clear();
  stream_.reset();
  if (timeline_) timeline_->markBreak();
  if (wasReceiving && active()) armSilence();
}

void PulseMonitorStream::noSink() {
  dropRecording();
  if (phase_ == Phase::starting) {
    startError_ = platform::PlatformError(kDomain, PA_ERR_NOENTITY, "The sound server has no output to record");
    connection_->signal();
  }
}

// Each record stream is a device to learn afresh: another output, or the
// same one after the server restarted.
void PulseMonitorStream::recordStreamIsReady() {
  if (!active()) return;
  recording_ = true;
  placedAny_ = false;
  timeline_->newDevice();
  if (resumed_) {
    resumed_ = false;
    notice("The sound server came back; recording system audio from \"" + recordedDescription_ + "\" again");
  }
}

// An output renders in bursts, and the server's latency for its monitor is
// no guide (it says the audio lies ahead when it is past): the pace of the
// earliest arrivals is the output's clock. A new stream's first pieces are
// held for a moment (a piece or two at its pace), then placed by the
// earliest of their arrivals: a burst that catches up on what the output
// played before the stream started counts from its end, so that what was
// played before the start is left out, and one arrival held up by a busy
// machine does not place the whole track late.
void PulseMonitorStream::recordStreamDidRead(std::span<const std::byte> bytes, timing::MeasuredTimeline::Clock::time_point,
                                             timing::MeasuredTimeline::Clock::time_point arrivedBy) {
  if (!active()) return;
  receiving_ = true;
  if (!placedAny_ && !stopAt_) {
    hold(bytes, arrivedBy);
    if (arrivedBy - held_->firstArrival < kHeldStart) return;
    return placeHeld();
  }
  placeHeld();
  place(bytes, arrivedBy);
}

void PulseMonitorStream::hold(std::span<const std::byte> bytes, timing::MeasuredTimeline::Clock::time_point arrivedBy) {
  if (!held_) held_.emplace(HeldStart{{}, arrivedBy, timing::MeasuredTimeline::Clock::time_point::max()});
  held_->bytes.insert(held_->bytes.end(), bytes.begin(), bytes.end());
  const auto frames = static_cast<std::int64_t>(held_->bytes.size() / frameBytes());
  held_->earliestStart = std::min(held_->earliestStart, arrivedBy - timing::lengthOf(frames, configuration_.sampleRate));
}

void PulseMonitorStream::placeHeld() {
  if (held_ && active()) {
    const auto frames = static_cast<std::int64_t>(held_->bytes.size() / frameBytes());
    place(held_->bytes, held_->earliestStart + timing::lengthOf(frames, configuration_.sampleRate));
  }
  held_.reset();
}

void PulseMonitorStream::place(std::span<const std::byte> bytes, timing::MeasuredTimeline::Clock::time_point arrivedBy) {
  placedAny_ = true;
  const auto rate = configuration_.sampleRate;
  const auto received = static_cast<std::int64_t>(bytes.size() / frameBytes());
  const auto firstFrameAt = arrivedBy - timing::lengthOf(received, rate);
  // Audio from before the start is not part of the recording.
  const auto early = std::min(received, timeline_->timeline().framesBeforeOrigin(firstFrameAt));
  auto frames = received - early;
  // At the stop, nothing captured after it.
  if (stopAt_) frames = std::min(frames, timeline_->deviceFramesIn(timeline_->timeline().framesUntil(*stopAt_)));
  if (frames <= 0) return;
  const auto step = static_cast<std::ptrdiff_t>(frameBytes());
  std::vector<std::byte> piece(bytes.begin() + early * step, bytes.begin() + (early + frames) * step);
  const auto lastFrameAt = arrivedBy - timing::lengthOf(received - early - frames, rate);
  const auto placement = timeline_->place(frames, lastFrameAt, firstFrameAt + timing::lengthOf(early, rate));
  process([piece = std::move(piece), placement](timing::DriftCorrector& corrector) {
    return corrector.audio(piece, placement.deviceRate, placement.targetEnd, placement.afterGap, placement.start);
  });
  tellDrift();
}

std::size_t PulseMonitorStream::frameBytes() const { return sizeof(float) * configuration_.channelCount; }

void PulseMonitorStream::tellDrift() {
  const auto ppm = timeline_->newlySettledDriftPpm();
  if (!ppm) return;
  const std::string subject = "The output \"" + recordedDescription_ + "\"";
  if (const auto delegate = delegate_.lock()) delegate->streamDidReportMeasurement(timing::driftNotice(subject, *ppm));
}

void PulseMonitorStream::recordStreamDidOverflow() {
  // The lost time is a gap; the rate learnt so far stays.
  if (timeline_) timeline_->markBreak();
}

void PulseMonitorStream::recordStreamDidEnd(bool sourceGone, const platform::PlatformError& error) {
  if (!active()) return;
  if (!sourceGone) return fail(error);
  dropRecording();
  followDefaultSink();
}

// The work runs on the processing queue in the order posted; what it puts
// out goes to the outputs. It owns all it touches: the stream may be gone.
void PulseMonitorStream::process(std::function<timing::CorrectedAudio(timing::DriftCorrector&)> work) {
  asio::post(processing_, [work = std::move(work), corrector = corrector_, outputs = outputs_,
                           rate = configuration_.sampleRate, channels = configuration_.channelCount] {
    deliver(outputs, rate, channels, work(*corrector));
  });
}

// The recording starts when capture starts, whenever the first audio comes:
// the corrector's output runs on from position 0.
void PulseMonitorStream::deliver(const std::vector<Output>& outputs, std::uint32_t rate, std::uint32_t channels,
                                 timing::CorrectedAudio audio) {
  if (audio.bytes.empty()) return;
  std::vector<float> samples(audio.bytes.size() / sizeof(float));
  std::memcpy(samples.data(), audio.bytes.data(), samples.size() * sizeof(float));
  auto buffer = std::make_shared<const platform::SampleBuffer>(platform::SampleBuffer{
      true, platform::MediaTime{audio.position, static_cast<std::int32_t>(rate)}, rate, channels, std::move(samples)});
  for (const auto& [output, queue] : outputs) {
    asio::post(queue, [output = output, buffer] {
      if (const auto receiver = output.lock()) receiver->streamDidOutputSampleBuffer(buffer, platform::StreamOutputType::audio);
    });
  }
}

void PulseMonitorStream::armSilence() {
  if (silenceTimer_) return connection_->restartTimer(silenceTimer_, soundserver::PulseRecordStream::kPiece);
  silenceTimer_ = connection_->startTimer(soundserver::PulseRecordStream::kPiece, onSilenceTick, this);
}

// The timeline is filled with silence up to `until`, so the recording starts
// when capture starts and lasts as long as it runs. Audio that then arrives
// goes after that silence, never over it.
void PulseMonitorStream::deliverSilenceUntil(timing::MeasuredTimeline::Clock::time_point until) {
  if (const auto end = timeline_->placeSilenceUntil(until)) {
    process([end = *end](timing::DriftCorrector& corrector) { return corrector.silenceUntil(end); });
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
  connection_->stopTimer(silenceTimer_);
  if (const auto delegate = delegate_.lock()) delegate->streamDidStopWithError(error);
}

void PulseMonitorStream::notice(const std::string& text) {
  if (const auto delegate = delegate_.lock()) delegate->streamDidReportNotice(text);
}

void PulseMonitorStream::serverDidChange(pa_subscription_event_type_t event, std::uint32_t) {
  if (!active()) return;
  const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // Sinks coming and going, and the server's defaults; not volume changes.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
      (facility == PA_SUBSCRIPTION_EVENT_SINK && type != PA_SUBSCRIPTION_EVENT_CHANGE)) {
    followDefaultSink();
  }
}

void PulseMonitorStream::serverWasLost() {
  if (!active()) return;
  if (phase_ == Phase::starting) return fail(connection_->lastError("Lost the connection to the sound server"));
  dropRecording();
  armSilence();
}

void PulseMonitorStream::serverCameBack() {
  if (!active()) return;
  resumed_ = true;
  followDefaultSink();
}

void PulseMonitorStream::serverIsGone(const platform::PlatformError& error) { fail(error); }

void PulseMonitorStream::onServerInfo(pa_context*, const pa_server_info* info, void* self) {
  from(self)->onDefaultSink(info ? info->default_sink_name : nullptr);
}

void PulseMonitorStream::onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
  if (eol > 0) return;
  from(self)->onSink(eol < 0 ? nullptr : info);
}

void PulseMonitorStream::onSilenceTick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto* stream = from(self);
  // A stream about to deliver places its first piece by the clock itself.
  if (stream->phase_ == Phase::running && !stream->failed_ && !stream->stream_) {
    stream->deliverSilenceUntil(timing::MeasuredTimeline::Clock::now());
  }
  // While audio flows its own pieces keep time: no tick.
  if (!stream->receiving_ && stream->active()) stream->armSilence();
}

}  // namespace tolvar::linuxbackend::tracks
