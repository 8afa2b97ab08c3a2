#include "platform/linux/tracks/PulseAudioInputNode.h"

#include <pulse/def.h>
#include <pulse/error.h>

#include <algorithm>
#include <limits>

namespace tolvar::linuxbackend::tracks {

namespace {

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

// Undoes sampleFormatOf for the formats it keeps. A big-endian 16-bit source maps to float32 there
// and so is requested here as PA_SAMPLE_FLOAT32LE.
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
  // Checked before the casts below, which would otherwise wrap: 300 channels would become 44 in
  // eight bits. A zero rate is refused here too.
  const bool representable = format.sampleRate > 0 && format.sampleRate <= PA_RATE_MAX &&
                             format.channelCount <= std::numeric_limits<std::uint8_t>::max();
  if (!representable) return pa_sample_spec{PA_SAMPLE_INVALID, 0, 0};
  return pa_sample_spec{pulseFormatOf(format.sampleFormat), static_cast<std::uint32_t>(format.sampleRate),
                        static_cast<std::uint8_t>(format.channelCount)};
}

platform::AudioFormat audioFormatOf(const pa_sample_spec& spec) {
  return platform::AudioFormat{static_cast<double>(spec.rate), spec.channels, sampleFormatOf(spec.format)};
}

}  // namespace

PulseAudioInputNode::PulseAudioInputNode(std::shared_ptr<soundserver::PulseConnection> connection,
                                         TrackProcessing::Executor processing)
    : ClockPlacedTrack(connection, kMicrophone, std::move(processing)), unit_(*connection) {}

PulseAudioInputNode::~PulseAudioInputNode() { stop(); }

platform::AudioUnit* PulseAudioInputNode::audioUnit() {
  try {
    connection().connect();
    return &unit_;
  } catch (const platform::PlatformError&) {
    return nullptr;
  }
}

// A server that cannot be reached or stopped answering has no input to offer.
std::optional<soundserver::PulseSourceInfo> PulseAudioInputNode::boundSource() {
  try {
    // The unit's own choice wins over the server's default. The argument of value_or is evaluated
    // either way, so the server is asked even when the unit names a source.
    const std::string name = unit_.currentSource().value_or(connection().serverInfo().defaultSourceName);
    for (const auto& source : connection().sources()) {
      if (source.name == name) return source;
    }
  } catch (const platform::PlatformError&) {
  }
  return std::nullopt;
}

platform::AudioFormat PulseAudioInputNode::outputFormat(std::uint32_t) {
  const auto source = boundSource();
  if (!source) return {};
  return audioFormatOf(source->sampleSpec);
}

void PulseAudioInputNode::removeTap(std::uint32_t) {
  // The sink holds this mutex throughout a tap call, so taking it waits for a running call to end.
  // A tap must therefore not remove or install taps itself.
  std::lock_guard guard(tap_->mutex);
  tap_->tap = nullptr;
  tap_->format.reset();
}

void PulseAudioInputNode::installTap(std::uint32_t, std::uint32_t, const platform::AudioFormat& format,
                                     platform::AudioTap tap) {
  std::lock_guard guard(tap_->mutex);
  tap_->tap = std::move(tap);
  // Only prepare() reads this format, so a tap replaced during a recording still gets audio in the
  // format settled at the start.
  tap_->format = format;
}

void PulseAudioInputNode::setDelegate(std::weak_ptr<platform::AudioEngineDelegate> delegate) {
  std::lock_guard guard(delegateMutex_);
  delegate_ = std::move(delegate);
}

// The sink delivers in the format prepare() settles, before any audio comes.
void PulseAudioInputNode::startRecording() {
  // Copied out so that the mutex is free during the blocking start. A delegate set later gets no
  // reports from this recording.
  std::weak_ptr<platform::AudioEngineDelegate> delegate;
  {
    std::lock_guard guard(delegateMutex_);
    delegate = delegate_;
  }
  start(reportsTo(delegate, &platform::AudioEngineDelegate::engineDidReportNotice,
                  &platform::AudioEngineDelegate::engineDidReportMeasurement,
                  &platform::AudioEngineDelegate::engineDidStopWithError), [tap = tap_, delivered = delivered_](timing::CorrectedAudio audio) {
    std::lock_guard guard(tap->mutex);
    // Whole frames only: with 4-byte frames, 4,096 bytes make 1,024 frames.
    const auto frames = audio.bytes.size() / delivered->bytesPerFrame();
    if (frames == 0 || !tap->tap) return;
    tap->tap(platform::AudioPCMBuffer{*delivered, static_cast<std::uint32_t>(frames), audio.bytes});
  });
}

// The bound source, in the tap's format (else its own), with its own
// channel map so that the server never remixes it.
ClockPlacedTrack::Format PulseAudioInputNode::prepare() {
  const auto source = boundSource();
  // Without a source, the bound name is the unit's choice or empty, and an empty name makes
  // record() use the server's default. The sample spec is then empty, so only a tap's format can
  // give a usable one.
  if (source) bound_ = *source;
  else bound_ = soundserver::PulseSourceInfo{PA_INVALID_INDEX, unit_.currentSource().value_or(""), "", {}, {}, false};
  std::optional<platform::AudioFormat> tapFormat;
  {
    std::lock_guard guard(tap_->mutex);
    tapFormat = tap_->format;
  }
  const auto delivered = tapFormat.value_or(audioFormatOf(bound_.sampleSpec));
  *delivered_ = delivered;
  Format format;
  format.spec = sampleSpecOf(delivered);
  format.sampleFormat = delivered.sampleFormat;
  // A map fits only a stream with as many channels. A stereo source with a one-channel tap format
  // gets PulseAudio's default mono map instead.
  if (bound_.channelMap.channels == format.spec.channels) format.channels = bound_.channelMap;
  else pa_channel_map_init_extend(&format.channels, format.spec.channels, PA_CHANNEL_MAP_DEFAULT);
  return format;
}

// At the start, the bound source; afterwards, whatever the server has now.
void PulseAudioInputNode::chooseDevice() {
  if (starting()) {
    chosen_ = bound_.name;
    record(chosen_, describe(chosen_));
    return;
  }
  // The loop lock is held here, so the answer is not awaited: it arrives in onServerInfo, which
  // asks for the source list in turn.
  if (!queries().track(pa_context_get_server_info(connection().context(), onServerInfo, this))) {
    fail(connection().lastError("Cannot ask the sound server for its default input"));
  }
}

// The bound source while it exists; else the default input if it is a real
// microphone; else silence.
void PulseAudioInputNode::choose(const std::vector<soundserver::PulseSourceInfo>& sources,
                                 const std::string& defaultName) {
  knownSources_ = sources;
  const auto named = [&](const std::string& name) {
    return std::find_if(sources.begin(), sources.end(),
                        [&](const soundserver::PulseSourceInfo& info) { return info.name == name; });
  };
  std::string desired;
  if (named(bound_.name) != sources.end()) {
    desired = bound_.name;
  } else if (const auto fallback = named(defaultName); fallback != sources.end() && !fallback->isMonitor) {
    desired = fallback->name;
  }
  // Nothing to do if the right source is already recording or silence is already in place. The
  // same name without a stream goes on, so that it is recorded again.
  if (desired == chosen_ && (recording() || desired.empty())) return;
  switchTo(desired);
}

void PulseAudioInputNode::switchTo(const std::string& name) {
  // Kept because chosen_ is overwritten next and the notices depend on where the switch came from.
  const std::string previous = chosen_;
  chosen_ = name;
  if (name.empty()) recordNothing();
  // Gone again already: its removal brings us back here.
  else if (!record(name, describe(name))) chosen_.clear();
  // Recording the same source again is no change of device, so no notice is sent.
  if (name == previous) return;
  const std::string bound = "\"" + describe(bound_.name) + "\"";
  if (name == bound_.name) return notice("The microphone " + bound + " is back; recording from it again");
  const std::string now = name.empty() ? "recording silence" : "recording from \"" + describe(name) + "\"";
  // For example, bound "Desk" disappears while default "Webcam" exists: the notice says that Desk
  // went away and that Webcam is recorded until it returns.
  if (previous == bound_.name) return notice("The microphone " + bound + " went away; " + now + " until it comes back");
  notice("The stand-in microphone \"" + describe(previous) + "\" changed; " + now + " until " + bound + " comes back");
}

std::string PulseAudioInputNode::describe(const std::string& name) const {
  // The bound source's description is kept from the start, so it can still be named when the
  // server no longer lists it. Another source missing from the latest list is called by its plain
  // name.
  if (name == bound_.name && !bound_.description.empty()) return bound_.description;
  for (const auto& source : knownSources_) {
    if (source.name == name && !source.description.empty()) return source.description;
  }
  return name;
}

void PulseAudioInputNode::serverCameBackNotice() {
  // chosen_ is empty during silence, so the bound source is named instead.
  notice("The sound server came back; recording from \"" + describe(chosen_.empty() ? bound_.name : chosen_) +
         "\" again");
}

std::string PulseAudioInputNode::driftSubject() const { return "The microphone \"" + describe(chosen_) + "\""; }

void PulseAudioInputNode::onServerInfo(pa_context* context, const pa_server_info* info, void* self) {
  auto* node = from(self);
  node->queriedDefault_ = info && info->default_source_name ? info->default_source_name : "";
  // Emptied before the new list is requested, since onSourceInfo only appends.
  node->queriedSources_.clear();
  if (!node->queries().track(pa_context_get_source_info_list(context, onSourceInfo, self))) {
    node->fail(node->connection().lastError("Cannot read the sound server's sources"));
  }
}

void PulseAudioInputNode::onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* self) {
  auto* node = from(self);
  if (eol == 0 && info) {
    node->queriedSources_.push_back(soundserver::PulseSourceInfo{
        info->index, info->name ? info->name : "", info->description ? info->description : "", info->sample_spec,
        info->channel_map, info->monitor_of_sink != PA_INVALID_INDEX});
    return;
  }
  // A positive eol ends the list; a negative one means an error, and the current device is then
  // left alone. The track may have stopped or failed since the query was sent, so its state is
  // checked again.
  if (eol > 0 && node->active() && !node->starting()) node->choose(node->queriedSources_, node->queriedDefault_);
}

}  // namespace tolvar::linuxbackend::tracks
