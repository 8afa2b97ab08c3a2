#include "platform/linux/tracks/PulseAudioInputNode.h"

#include <pulse/def.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>

#include "platform/linux/BackgroundThread.h"
#include "platform/linux/timing/MeasuredTimeline.h"

namespace tolvar::linuxbackend::tracks {

namespace {

constexpr const char* kStreamDomain = "pulse.stream";
constexpr const char* kStartFailure = "Cannot record from the microphone";
constexpr std::chrono::seconds kStartTimeout{5};
constexpr std::chrono::milliseconds kLastPieceTimeout{300};
constexpr std::chrono::seconds kDrainTimeout{1};

PulseAudioInputNode* from(void* self) { return static_cast<PulseAudioInputNode*>(self); }

// Formats delivered as they are; the server converts anything else to float32.
platform::SampleFormat sampleFormatOf(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE: return platform::SampleFormat::int16;
    case PA_SAMPLE_S24LE: return platform::SampleFormat::int24;
    case PA_SAMPLE_S32LE: return platform::SampleFormat::int32;
    default: return platform::SampleFormat::float32;
  }
}

pa_sample_format_t pulseFormatOf(platform::SampleFormat format) {
  switch (format) {
    case platform::SampleFormat::int16: return PA_SAMPLE_S16LE;
    case platform::SampleFormat::int24: return PA_SAMPLE_S24LE;
    case platform::SampleFormat::int32: return PA_SAMPLE_S32LE;
    case platform::SampleFormat::float32: return PA_SAMPLE_FLOAT32LE;
  }
  return PA_SAMPLE_INVALID;
}

pa_sample_spec sampleSpecOf(const platform::AudioFormat& format) {
  const bool representable = format.sampleRate > 0 && format.sampleRate <= PA_RATE_MAX &&
                             format.channelCount <= std::numeric_limits<std::uint8_t>::max();
  if (!representable) return pa_sample_spec{PA_SAMPLE_INVALID, 0, 0};
  return pa_sample_spec{pulseFormatOf(format.sampleFormat), static_cast<std::uint32_t>(format.sampleRate),
                        static_cast<std::uint8_t>(format.channelCount)};
}

platform::PlatformError startFailure(long code, const std::string& reason) {
  return platform::PlatformError(kStreamDomain, code, std::string(kStartFailure) + ": " + reason);
}

}  // namespace

// The tap and the resampler, used on the processing queue; the mutex lets a
// removal wait for a tap call under way.
struct PulseAudioInputNode::Delivery {
  std::mutex mutex;
  platform::AudioTap tap;
  platform::AudioFormat format;
  std::optional<timing::DriftCorrector> corrector;
};

PulseAudioInputNode::PulseAudioInputNode(soundserver::PulseConnection& connection)
    : connection_(connection),
      unit_(connection),
      delivery_(std::make_shared<Delivery>()),
      processing_(newProcessingQueue()) {}

PulseAudioInputNode::~PulseAudioInputNode() { stopRecording(); }

platform::AudioUnit* PulseAudioInputNode::audioUnit() {
  try {
    connection_.connect();
    return &unit_;
  } catch (const platform::PlatformError& error) {
    connectError_ = error;
    return nullptr;
  }
}

std::optional<soundserver::PulseSourceInfo> PulseAudioInputNode::boundSource() {
  try {
    const std::string name = unit_.currentSource().value_or(connection_.serverInfo().defaultSourceName);
    for (const auto& source : connection_.sources()) {
      if (source.name == name) return source;
    }
  } catch (const platform::PlatformError& error) {
    // A server that cannot be reached or stopped answering has no input to offer.
    connectError_ = error;
  }
  return std::nullopt;
}

platform::AudioFormat PulseAudioInputNode::outputFormat(std::uint32_t) {
  const auto source = boundSource();
  if (!source) return {};
  const auto& spec = source->sampleSpec;
  return platform::AudioFormat{static_cast<double>(spec.rate), spec.channels, sampleFormatOf(spec.format)};
}

void PulseAudioInputNode::removeTap(std::uint32_t) {
  auto guard = connection_.lock();
  std::lock_guard tapGuard(delivery_->mutex);
  delivery_->tap = nullptr;
  tapFormat_.reset();
}

void PulseAudioInputNode::installTap(std::uint32_t, std::uint32_t, const platform::AudioFormat& format,
                                     platform::AudioTap tap) {
  auto guard = connection_.lock();
  std::lock_guard tapGuard(delivery_->mutex);
  delivery_->tap = std::move(tap);
  tapFormat_ = format;
}

void PulseAudioInputNode::setDelegate(std::weak_ptr<platform::AudioEngineDelegate> delegate) {
  auto guard = connection_.lock();
  delegate_ = std::move(delegate);
}

void PulseAudioInputNode::startRecording() {
  {
    auto guard = connection_.lock();
    if (phase_ != Phase::idle) return;
    phase_ = Phase::starting;
  }
  try {
    connection_.connect(&stopRequested_);
  } catch (const platform::PlatformError&) {
    auto guard = connection_.lock();
    phase_ = Phase::stopped;
    throw;
  }
  // Read before the lock: the queries take it themselves.
  const auto source = boundSource();
  auto guard = connection_.lock();
  if (source) bound_ = *source;
  else bound_ = soundserver::PulseSourceInfo{PA_INVALID_INDEX, unit_.currentSource().value_or(""), "", {}, {}, false};
  const auto& own = bound_.sampleSpec;
  streamFormat_ = tapFormat_.value_or(
      platform::AudioFormat{static_cast<double>(own.rate), own.channels, sampleFormatOf(own.format)});
  spec_ = sampleSpecOf(streamFormat_);
  if (!stopRequested_ && !pa_sample_spec_valid(&spec_)) startError_ = startFailure(PA_ERR_INVALID, "the input has no usable format");
  if (!startError_ && !stopRequested_) {
    // The bound source's own channel map, so the server never remixes it.
    if (bound_.channelMap.channels == spec_.channels) channels_ = bound_.channelMap;
    else pa_channel_map_init_extend(&channels_, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    const auto origin = connection_.moments().start(timing::RecordingMoments::Track::microphone, timing::MeasuredTimeline::Clock::now());
    timeline_.emplace(spec_.rate, origin, timing::MeasuredTimeline::Timing::asCaptured);
    {
      std::lock_guard tapGuard(delivery_->mutex);
      delivery_->format = streamFormat_;
      delivery_->corrector.emplace(streamFormat_.sampleFormat, streamFormat_.channelCount, spec_.rate);
    }
    connection_.addListener(this);
    listening_ = true;
    currentName_ = bound_.name;
    try {
      open(currentName_);
      const bool settled = connection_.waitUntil([this] { return ready_ || startError_ || stopRequested_; }, kStartTimeout);
      if (!settled) startError_ = startFailure(PA_ERR_TIMEOUT, "Timeout");
    } catch (const platform::PlatformError& error) {
      startError_ = error;
    }
  }
  if (!startError_ && stopRequested_) startError_ = startFailure(PA_ERR_BADSTATE, "stopped while starting");
  if (!startError_) {
    phase_ = Phase::running;
    armSilence();
    return;
  }
  const auto error = *startError_;
  finish();
  throw error;
}

void PulseAudioInputNode::open(const std::string& source) {
  ready_ = false;
  receiving_ = false;
  stream_ = std::make_unique<soundserver::PulseRecordStream>(connection_, static_cast<Receiver&>(*this), kStartFailure, "Microphone", spec_, &channels_,
                                                source);
}

void PulseAudioInputNode::closeStream() {
  if (stream_ && receiving_ && timeline_) timeline_->markBreak();
  stream_.reset();
  ready_ = false;
  receiving_ = false;
}

void PulseAudioInputNode::stopRecording() {
  {
    auto guard = connection_.lock();
    stopRequested_ = true;
    connection_.signal();
    // A start under way ends itself.
    if (phase_ != Phase::running) return;
    if (!failed_) {
      stopAt_ = connection_.moments().stop(timing::RecordingMoments::Track::microphone, timing::MeasuredTimeline::Clock::now());
      timeline_->endMeasurement();
      if (stream_ && receiving_) {
        stream_->hurry();
        connection_.waitUntil(
            [&] { return !stream_ || timeline_->timeline().reaches(*stopAt_, stream_->caughtUp()); }, kLastPieceTimeout);
      }
      deliverSilenceUntil(*stopAt_);
      const auto end = timeline_->timeline().end();
      process([end](timing::DriftCorrector& corrector) { return corrector.finish(end); });
    }
    finish();
  }
  drainProcessing();
}

// Outside the loop lock: the tap calls posted so far have run.
void PulseAudioInputNode::drainProcessing() {
  auto drained = std::make_shared<std::promise<void>>();
  auto done = drained->get_future();
  asio::post(processing_, [drained] { drained->set_value(); });
  done.wait_for(kDrainTimeout);
}

// Lock held: nothing of the recording is left and no callback follows.
void PulseAudioInputNode::finish() {
  phase_ = Phase::stopped;
  closeStream();
  queries_.cancelAll();
  connection_.stopTimer(silenceTimer_);
  if (listening_) connection_.removeListener(this);
  listening_ = false;
}

void PulseAudioInputNode::reconsider() {
  if (phase_ != Phase::running || failed_) return;
  if (!queries_.track(pa_context_get_server_info(connection_.context(), onServerInfo, this))) {
    fail(connection_.lastError("Cannot ask the sound server for its default input"));
  }
}

// The bound source while it exists; else the default input if it is a real
// microphone; else silence.
void PulseAudioInputNode::choose(const std::vector<soundserver::PulseSourceInfo>& sources, const std::string& defaultName) {
  knownSources_ = sources;
  const auto named = [&](const std::string& name) {
    return std::find_if(sources.begin(), sources.end(), [&](const soundserver::PulseSourceInfo& info) { return info.name == name; });
  };
  std::string desired;
  if (named(bound_.name) != sources.end()) {
    desired = bound_.name;
  } else if (const auto fallback = named(defaultName); fallback != sources.end() && !fallback->isMonitor) {
    desired = fallback->name;
  }
  if (desired == currentName_ && (stream_ || desired.empty())) return;
  switchTo(desired, describe(desired));
}

void PulseAudioInputNode::switchTo(const std::string& name, const std::string& description) {
  const std::string previous = currentName_;
  closeStream();
  armSilence();
  currentName_ = name;
  if (!name.empty()) {
    try {
      open(name);
    } catch (const platform::PlatformError&) {
      // Gone again already: its removal brings us back here.
      currentName_.clear();
    }
  }
  if (name == previous) return;
  const std::string bound = "\"" + describe(bound_.name) + "\"";
  if (name == bound_.name) return notice("The microphone " + bound + " is back; recording from it again");
  const std::string now = name.empty() ? "recording silence" : "recording from \"" + description + "\"";
  if (previous == bound_.name) return notice("The microphone " + bound + " went away; " + now + " until it comes back");
  notice("The stand-in microphone \"" + describe(previous) + "\" changed; " + now + " until " + bound + " comes back");
}

std::string PulseAudioInputNode::describe(const std::string& name) const {
  if (name == bound_.name && !bound_.description.empty()) return bound_.description;
  for (const auto& source : knownSources_) {
    if (source.name == name && !source.description.empty()) return source.description;
  }
  return name;
}

// Each record stream is a device to learn afresh: a stand-in, the bound
// source back, or the same one after the server restarted.
void PulseAudioInputNode::recordStreamIsReady() {
  ready_ = true;
  if (timeline_) timeline_->newDevice();
}

// One tap call a piece: the silence owed before it (lost time) and the piece.
// A microphone's pieces come as it captures them: the server's latency
// times them more closely than their arrival.
void PulseAudioInputNode::recordStreamDidRead(std::span<const std::byte> bytes,
                                              timing::MeasuredTimeline::Clock::time_point capturedAt,
                                              timing::MeasuredTimeline::Clock::time_point) {
  if (phase_ != Phase::running || failed_) return;
  receiving_ = true;
  const auto frameBytes = streamFormat_.bytesPerFrame();
  auto frames = static_cast<std::int64_t>(bytes.size() / frameBytes);
  const auto& timeline = timeline_->timeline();
  const auto early = std::min(frames, timeline.framesBeforeOrigin(capturedAt));
  if (early == frames) return;
  frames -= early;
  const auto placedAt = capturedAt + timing::lengthOf(early, spec_.rate);
  // At the stop, nothing captured after it.
  if (stopAt_) frames = std::min(frames, timeline_->deviceFramesIn(timeline.framesUntil(*stopAt_)));
  if (frames <= 0) return;
  const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(early * frameBytes);
  std::vector<std::byte> piece(from, from + static_cast<std::ptrdiff_t>(frames * frameBytes));
  // A microphone's pieces come as it captures them: their arrival times them.
  const auto placement = timeline_->place(frames, placedAt + timing::lengthOf(frames, spec_.rate), placedAt);
  process([piece = std::move(piece), placement](timing::DriftCorrector& corrector) {
    return corrector.audio(piece, placement.deviceRate, placement.targetEnd, placement.afterGap, placement.start);
  });
  tellDrift();
}

// The work runs on the processing queue in the order posted, and what it
// puts out goes to the tap there.
void PulseAudioInputNode::process(std::function<timing::CorrectedAudio(timing::DriftCorrector&)> work) {
  asio::post(processing_, [delivery = delivery_, work = std::move(work)] {
    std::lock_guard guard(delivery->mutex);
    const timing::CorrectedAudio audio = work(*delivery->corrector);
    const auto frames = audio.bytes.size() / delivery->format.bytesPerFrame();
    if (frames == 0 || !delivery->tap) return;
    delivery->tap(platform::AudioPCMBuffer{delivery->format, static_cast<std::uint32_t>(frames), audio.bytes});
  });
}

void PulseAudioInputNode::deliverSilenceUntil(timing::MeasuredTimeline::Clock::time_point until) {
  if (const auto end = timeline_->placeSilenceUntil(until)) {
    process([end = *end](timing::DriftCorrector& corrector) { return corrector.silenceUntil(end); });
  }
}

void PulseAudioInputNode::armSilence() {
  if (silenceTimer_) return connection_.restartTimer(silenceTimer_, soundserver::PulseRecordStream::kPiece);
  silenceTimer_ = connection_.startTimer(soundserver::PulseRecordStream::kPiece, onSilenceTick, this);
}

void PulseAudioInputNode::tellDrift() {
  const auto ppm = timeline_->newlySettledDriftPpm();
  if (!ppm) return;
  const std::string subject = "The microphone \"" + describe(currentName_) + "\"";
  if (const auto delegate = delegate_.lock()) delegate->engineDidReportMeasurement(timing::driftNotice(subject, *ppm));
}

void PulseAudioInputNode::notice(const std::string& text) {
  if (const auto delegate = delegate_.lock()) delegate->engineDidReportNotice(text);
}

void PulseAudioInputNode::fail(const platform::PlatformError& error) {
  if (phase_ == Phase::starting) {
    if (!startError_) startError_ = error;
    connection_.signal();
    return;
  }
  if (phase_ != Phase::running || failed_) return;
  failed_ = true;
  closeStream();
  queries_.cancelAll();
  connection_.stopTimer(silenceTimer_);
  if (const auto delegate = delegate_.lock()) delegate->engineDidStopWithError(error);
}

void PulseAudioInputNode::recordStreamDidOverflow() {
  if (timeline_) timeline_->markBreak();
}

void PulseAudioInputNode::recordStreamDidEnd(bool sourceGone, const platform::PlatformError& error) {
  if (phase_ == Phase::starting) return fail(error);
  if (phase_ != Phase::running || failed_) return;
  if (!sourceGone) return fail(error);
  closeStream();
  armSilence();
  reconsider();
}

void PulseAudioInputNode::serverDidChange(pa_subscription_event_type_t event, std::uint32_t) {
  const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // Sources coming and going, and the server's defaults; not volume changes.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
      (facility == PA_SUBSCRIPTION_EVENT_SOURCE && type != PA_SUBSCRIPTION_EVENT_CHANGE)) {
    reconsider();
  }
}

void PulseAudioInputNode::serverWasLost() {
  if (phase_ == Phase::starting) return fail(connection_.lastError("Lost the connection to the sound server"));
  if (phase_ != Phase::running || failed_) return;
  closeStream();
  queries_.cancelAll();
  armSilence();
}

void PulseAudioInputNode::serverCameBack() {
  if (phase_ != Phase::running || failed_) return;
  notice("The sound server came back; recording from \"" + describe(currentName_.empty() ? bound_.name : currentName_) +
         "\" again");
  reconsider();
}

void PulseAudioInputNode::serverIsGone(const platform::PlatformError& error) { fail(error); }

void PulseAudioInputNode::onServerInfo(pa_context* context, const pa_server_info* info, void* self) {
  auto* node = from(self);
  node->queriedDefault_ = info && info->default_source_name ? info->default_source_name : "";
  node->queriedSources_.clear();
  if (!node->queries_.track(pa_context_get_source_info_list(context, onSourceInfo, self))) {
    node->fail(node->connection_.lastError("Cannot read the sound server's sources"));
  }
}

void PulseAudioInputNode::onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* self) {
  auto* node = from(self);
  if (eol == 0 && info) {
    node->queriedSources_.push_back(soundserver::PulseSourceInfo{info->index, info->name ? info->name : "",
                                                    info->description ? info->description : "", info->sample_spec,
                                                    info->channel_map, info->monitor_of_sink != PA_INVALID_INDEX});
    return;
  }
  if (eol > 0 && node->phase_ == Phase::running && !node->failed_) node->choose(node->queriedSources_, node->queriedDefault_);
}

void PulseAudioInputNode::onSilenceTick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto* node = from(self);
  if (node->phase_ != Phase::running || node->failed_ || node->receiving_) return;
  // A stream about to deliver places its first piece by the clock itself.
  if (!node->stream_) node->deliverSilenceUntil(timing::MeasuredTimeline::Clock::now());
  node->armSilence();
}

}  // namespace tolvar::linuxbackend::tracks
