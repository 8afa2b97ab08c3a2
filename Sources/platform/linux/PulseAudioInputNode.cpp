/*
 * Records one source of the sound server and passes its audio to a tap. A start settles on a
 * format, the tap's or else the source's own, then connects a stream and sleeps until it is ready
 * or has failed. From then on the loop's thread drains the stream piece by piece into the tap,
 * with silence standing in for holes. The tap, the stream and the frame count are shared by both
 * threads under the loop lock. Without a connection a tap can still be stored, but a start needs
 * one.
 */
#include "platform/linux/PulseAudioInputNode.h"

#include <pulse/def.h>
#include <pulse/error.h>

#include <limits>
#include <span>

namespace tolvar::linuxbackend {

namespace {

constexpr const char* kStreamDomain = "pulse.stream";
constexpr const char* kStartFailure = "Cannot record from the microphone";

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
  // A value that none of the cases names becomes an invalid format, which connectedStream()
  // refuses.
  return PA_SAMPLE_INVALID;
}

pa_sample_spec sampleSpecOf(const platform::AudioFormat& format) {
  // Guards the narrowing casts below: 256 channels would wrap to 0 in a uint8_t. A NaN rate fails
  // the first comparison. A count of 0 channels passes here and is refused by
  // pa_sample_spec_valid().
  const bool representable = format.sampleRate > 0 && format.sampleRate <= PA_RATE_MAX &&
                             format.channelCount <= std::numeric_limits<std::uint8_t>::max();
  if (!representable) return pa_sample_spec{PA_SAMPLE_INVALID, 0, 0};
  return pa_sample_spec{pulseFormatOf(format.sampleFormat), static_cast<std::uint32_t>(format.sampleRate),
                        static_cast<std::uint8_t>(format.channelCount)};
}

// Failed and terminated streams count as settled too, so that a wait ends on them; the caller
// still has to check for READY.
bool isSettled(pa_stream_state_t state) { return state != PA_STREAM_UNCONNECTED && state != PA_STREAM_CREATING; }

}  // namespace

PulseAudioInputNode::PulseAudioInputNode(const PulseConnection* connection) : connection_(connection) {
  if (connection_) unit_.emplace(*connection_);
}

// The stream's read callback holds a plain pointer to this node, so the stream must go first.
PulseAudioInputNode::~PulseAudioInputNode() { stopRecording(); }

platform::AudioUnit* PulseAudioInputNode::audioUnit() { return unit_ ? &*unit_ : nullptr; }

platform::AudioFormat PulseAudioInputNode::outputFormat(std::uint32_t) {
  if (!connection_) return {};
  try {
    // Until the unit is bound, the server's default source stands in. A name that matches no
    // listed source falls through to the empty format.
    const std::string name = unit_->currentSource().value_or(connection_->serverInfo().defaultSourceName);
    for (const auto& source : connection_->sources()) {
      if (source.name != name) continue;
      const auto& spec = source.sampleSpec;
      return platform::AudioFormat{static_cast<double>(spec.rate), spec.channels, sampleFormatOf(spec.format)};
    }
  } catch (const platform::PlatformError&) {
    // A server that stopped answering has no input to offer.
  }
  return {};
}

void PulseAudioInputNode::removeTap(std::uint32_t) {
  // Taking the lock waits for a tap call in progress to end, so the tap is never cleared while it
  // runs. Without a connection there is no stream to call it.
  std::optional<PulseConnection::Lock> guard;
  if (connection_) guard.emplace(connection_->mainloop());
  tap_ = nullptr;
  tapFormat_.reset();
}

void PulseAudioInputNode::installTap(std::uint32_t, std::uint32_t bufferSize, const platform::AudioFormat& format,
                                     platform::AudioTap tap) {
  std::optional<PulseConnection::Lock> guard;
  if (connection_) guard.emplace(connection_->mainloop());
  tap_ = std::move(tap);
  tapFormat_ = format;
  tapBufferSize_ = bufferSize;
}

void PulseAudioInputNode::startRecording() {
  // Read before the lock: the query takes it itself.
  const auto format = tapFormat_ ? *tapFormat_ : outputFormat(0);
  auto guard = connection_->lock();
  // A second start leaves the running stream, its format and its frame count as they are.
  if (stream_) return;
  streamFormat_ = format;
  framesRead_ = 0;
  // When this throws, stream_ stays null, so a later start can try again.
  stream_ = connectedStream(tapBufferSize_);
}

pa_stream* PulseAudioInputNode::connectedStream(std::uint32_t bufferSize) {
  const auto spec = sampleSpecOf(streamFormat_);
  if (!pa_sample_spec_valid(&spec)) {
    throw platform::PlatformError(kStreamDomain, PA_ERR_INVALID,
                                  std::string(kStartFailure) + ": the input has no usable format");
  }
  pa_stream* stream = pa_stream_new(connection_->context(), "Microphone", &spec, nullptr);
  if (!stream) throw connection_->lastError(kStartFailure);
  // The state callback only has to wake the wait below, so it gets the loop; the read callback
  // needs the node itself.
  pa_stream_set_state_callback(stream, onStreamState, connection_->mainloop());
  pa_stream_set_read_callback(stream, onReadable, this);

  // Small fragments so buffers arrive promptly, whatever latency the source runs at.
  pa_buffer_attr attributes{};
  // The largest value leaves the buffer's maximum length to the server. The fragment size is in
  // bytes: 1024 frames of 4 bytes each ask for 4096.
  attributes.maxlength = std::numeric_limits<std::uint32_t>::max();
  attributes.fragsize = bufferSize * streamFormat_.bytesPerFrame();
  const auto& source = unit_->currentSource();
  // The source's own channel map, so the server never remixes.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_FIX_CHANNELS);
  const bool connecting =
      pa_stream_connect_record(stream, source ? source->c_str() : nullptr, &attributes, flags) == 0;
  // Waiting lets go of the lock, so the loop's thread can move the stream on. A wake-up may have
  // another cause, hence the loop; isGood() ends it when the connection itself is lost.
  while (connecting && !isSettled(pa_stream_get_state(stream)) && connection_->isGood()) {
    pa_threaded_mainloop_wait(connection_->mainloop());
  }
  if (!connecting || pa_stream_get_state(stream) != PA_STREAM_READY) {
    // Taken before the stream is released, so it tells why the connect failed; the code and text
    // are kept and only the domain changes.
    const auto error = connection_->lastError(kStartFailure);
    releaseStream(stream);
    throw platform::PlatformError(kStreamDomain, error.code(), error.what());
  }
  // PipeWire's pulse server connects a stream whose source is gone to the
  // default one instead of failing it as PulseAudio does: that would record
  // another microphone than the one bound.
  const char* device = pa_stream_get_device_name(stream);
  // With no source bound, whichever one the server chose is accepted.
  if (source && (!device || *source != device)) {
    releaseStream(stream);
    throw platform::PlatformError(kStreamDomain, PA_ERR_NOENTITY,
                                  std::string(kStartFailure) + ": " + pa_strerror(PA_ERR_NOENTITY));
  }
  // PA_STREAM_FIX_CHANNELS lets the server put the source's channel count in place of the
  // requested one. deliver() cuts the bytes into frames by streamFormat_, so a different count
  // would split them in the wrong places.
  if (pa_stream_get_sample_spec(stream)->channels != spec.channels) {
    releaseStream(stream);
    throw platform::PlatformError(kStreamDomain, PA_ERR_INVALID,
                                  std::string(kStartFailure) + ": the input changed while it started");
  }
  return stream;
}

void PulseAudioInputNode::stopRecording() {
  if (!connection_) return;
  auto guard = connection_->lock();
  if (!stream_) return;
  releaseStream(stream_);
  stream_ = nullptr;
}

void PulseAudioInputNode::releaseStream(pa_stream* stream) {
  // Cleared first: no callback reaches this node once the lock is let go.
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void PulseAudioInputNode::onStreamState(pa_stream*, void* mainloop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
}

void PulseAudioInputNode::onReadable(pa_stream* stream, std::size_t, void* self) {
  static_cast<PulseAudioInputNode*>(self)->deliverReadable(stream);
}

void PulseAudioInputNode::deliverReadable(pa_stream* stream) {
  // Several pieces may be queued for one callback. Each one peeked, holes included, must be
  // dropped before the next peek can move on.
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Zero bytes means that nothing is buffered, so there is nothing to drop either.
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (!data) {
      // A hole: audio the server never had. Silence keeps later audio in time.
      silence_.assign(bytes, std::byte{0});
      data = silence_.data();
    }
    deliver(data, bytes);
    pa_stream_drop(stream);
  }
}

void PulseAudioInputNode::deliver(const void* data, std::size_t bytes) {
  const auto& format = streamFormat_;
  const std::size_t bytesPerFrame = format.bytesPerFrame();
  // Rounds down to whole frames; the span below leaves out any bytes past the last one.
  const auto frames = static_cast<std::uint32_t>(bytes / bytesPerFrame);
  const platform::AudioPCMBuffer buffer{format, frames,
                                        std::span(static_cast<const std::byte*>(data), frames * bytesPerFrame)};
  // The stamp is the index of the buffer's first frame, so the count grows only afterwards: two
  // pieces of 1024 frames are stamped 0 and 1024. Silence for holes counts as well.
  const platform::AudioTime time{framesRead_};
  framesRead_ += frames;
  if (tap_) tap_(buffer, time);
}

}  // namespace tolvar::linuxbackend
