#include "platform/linux/soundserver/PulseRecordStream.h"

#include <pulse/error.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/linux/soundserver/PulseProperties.h"

namespace tolvar::linuxbackend::soundserver {

namespace {

constexpr const char* kDomain = "pulse.stream";
// Small enough that the last partial piece comes at once at the stop.
constexpr std::chrono::milliseconds kHurriedPiece{10};
// Deliveries further apart than this follow a gap (see cameAfterGap): two
// pieces, the lag the timeline also takes for lost time.
constexpr auto kDeliveryGap = timing::StreamTimeline::kMaxLag;
// Audio a source may still hold at the stop and hand on within a hurried piece.
constexpr pa_usec_t kDeviceBufferLeft = 20 * PA_USEC_PER_MSEC;

PulseRecordStream* from(void* self) { return static_cast<PulseRecordStream*>(self); }

std::uint32_t bytesFor(std::chrono::milliseconds length, const pa_sample_spec& spec) {
  return static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(length.count()) * PA_USEC_PER_MSEC, &spec));
}

pa_buffer_attr piecesOf(std::chrono::milliseconds length, const pa_sample_spec& spec) {
  pa_buffer_attr buffering{};
  buffering.maxlength = buffering.tlength = buffering.prebuf = buffering.minreq = static_cast<std::uint32_t>(-1);
  buffering.fragsize = bytesFor(length, spec);
  return buffering;
}

}  // namespace

PulseRecordStream::PulseRecordStream(PulseConnection& connection, Receiver& receiver, PieceRing& ring,
                                     const std::string& what, const char* name, const pa_sample_spec& spec,
                                     const pa_channel_map* channels, const std::string& source, bool timedByLatency)
    : connection_(connection),
      receiver_(receiver),
      ring_(ring),
      what_(what),
      source_(source),
      frameBytes_(pa_frame_size(&spec)),
      pieceBytes_(bytesFor(kPiece, spec)),
      rate_(spec.rate) {
  // A recorder's role: mixers show it, and no policy reroutes it (as a
  // "phone" stream would be, to the default microphone, or a Bluetooth
  // headset switched to its headset profile).
  const PulseProperties properties{{PA_PROP_MEDIA_ROLE, "production"}};
  stream_ = pa_stream_new_with_proplist(connection_.context(), name, &spec, channels, properties.get());
  if (!stream_) throw connection_.lastError(what_);
  pa_stream_set_state_callback(stream_, onStateChanged, this);
  pa_stream_set_read_callback(stream_, onRead, this);
  pa_stream_set_overflow_callback(stream_, onOverflow, this);
  pa_stream_set_suspended_callback(stream_, onSuspended, this);
  const auto buffering = piecesOf(kPiece, spec);
  // ADJUST_LATENCY: the source runs at the piece's latency, so pieces come
  // whole and on time. DONT_MOVE: the server never picks another source.
  // AUTO_TIMING_UPDATE costs two wake-ups every 1.5 s, for timing that only
  // a stream placed by its latency reads.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_INTERPOLATE_TIMING |
      (timedByLatency ? PA_STREAM_AUTO_TIMING_UPDATE : PA_STREAM_NOFLAGS));
  if (pa_stream_connect_record(stream_, source_.empty() ? nullptr : source_.c_str(), &buffering, flags) < 0) {
    const auto error = connection_.lastError(what_);
    pa_stream_unref(stream_);
    throw platform::PlatformError(kDomain, error.code(), error.what());
  }
}

PulseRecordStream::~PulseRecordStream() {
  if (askingWhatWasCaptured_) pa_operation_cancel(askingWhatWasCaptured_);
  forgetQuestion();
  for (pa_operation* asking : {askingFreshTiming_, askingWhatIsHeld_}) {
    if (!asking) continue;
    pa_operation_cancel(asking);
    pa_operation_unref(asking);
  }
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
  pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
  if (pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
    // The server makes the stream when it reads our request, and nothing
    // can disconnect it before it says so: the callback lets it go then.
    pa_stream_set_state_callback(stream_, disconnectOnceMade, nullptr);
    return;
  }
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

void PulseRecordStream::disconnectOnceMade(pa_stream* stream, void*) {
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      pa_stream_disconnect(stream);
      return;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_unref(stream);
      return;
    default:
      return;
  }
}

std::string PulseRecordStream::deviceName() const {
  const char* name = pa_stream_get_device_name(stream_);
  return name ? name : source_;
}

void PulseRecordStream::hurry() {
  hurried_ = true;
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  const auto buffering = piecesOf(kHurriedPiece, *pa_stream_get_sample_spec(stream_));
  if (pa_operation* asking = pa_stream_set_buffer_attr(stream_, &buffering, nullptr, nullptr)) {
    pa_operation_unref(asking);
  }
  askWhatWasCaptured();
  handOverHeld();
  // What came before the stop and waits for a whole piece goes now.
  onReadable();
}

bool PulseRecordStream::caughtUp() const {
  if (!capturedUntil_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
  const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
  return timing && !timing->read_index_corrupt && timing->read_index >= *capturedUntil_;
}

// Asked after the new buffering, so the answer covers everything captured
// up to the stop that the source has handed on.
void PulseRecordStream::askWhatWasCaptured() {
  if (askingWhatWasCaptured_) return;
  askingWhatWasCaptured_ = pa_stream_update_timing_info(stream_, onTiming, this);
}

// A device buffer still holding audio (a sound card's source wakes at its
// old latency once more) means more is to come: ask again after the next piece.
void PulseRecordStream::onCaptured() {
  forgetQuestion();
  const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
  if (!timing || timing->write_index_corrupt) return;
  if (timing->source_usec > kDeviceBufferLeft) return;
  capturedUntil_ = timing->write_index;
  connection_.signal();
}

void PulseRecordStream::onState() {
  connection_.signal();
  switch (pa_stream_get_state(stream_)) {
    case PA_STREAM_READY:
      readyAt_ = Clock::now();
      if (!onAskedSource()) return endAsSourceGone();
      return receiver_.recordStreamIsReady();
    case PA_STREAM_FAILED: {
      // A lost connection is the connection's to report.
      if (!connection_.isGood()) return;
      const int reason = pa_context_errno(connection_.context());
      const auto error = connection_.lastError(what_);
      // PipeWire ends a stream with an I/O error when its device's node is
      // torn down or rebuilt (another device appearing can do it): like a
      // device that went away, the recording goes on from what is there now.
      return receiver_.recordStreamDidEnd(reason == PA_ERR_KILLED || reason == PA_ERR_NOENTITY || reason == PA_ERR_IO,
                                          platform::PlatformError(kDomain, error.code(), error.what()));
    }
    default:
      return;
  }
}

// PipeWire's pulse server connects a stream whose source is gone to the
// default source instead of failing it as PulseAudio does: recording that
// would record another device than the one asked for.
bool PulseRecordStream::onAskedSource() const {
  if (source_.empty()) return true;
  const char* name = pa_stream_get_device_name(stream_);
  return name && source_ == name;
}

// As if the source had gone; the owner lets the stream go.
void PulseRecordStream::endAsSourceGone() {
  receiver_.recordStreamDidEnd(true, platform::PlatformError(kDomain, PA_ERR_NOENTITY,
                                                             what_ + ": " + pa_strerror(PA_ERR_NOENTITY)));
}

// A source that others run at a low latency sends small chunks: they wait
// here until they make a piece.
void PulseRecordStream::onReadable() {
  const auto now = Clock::now();
  if (suspension_) return readAcrossSuspension(now);
  if (cameAfterGap(now)) handOverBeforeGap();
  noteArrival(now);
  readPieces();
  unreadBeforeNow_ = readable();
}

// What the server has sent us and we have not yet put into the ring.
std::size_t PulseRecordStream::readable() const {
  const std::size_t size = pa_stream_readable_size(stream_);
  return size == static_cast<std::size_t>(-1) ? 0 : size - peekOffset_;
}

// Every frame the server has sent us, read or not.
std::int64_t PulseRecordStream::framesSent() const {
  return framesRead_ + static_cast<std::int64_t>(readable() / frameBytes_);
}

void PulseRecordStream::readPieces() {
  if (heldArrivedBy_) return;
  if (!hurried_ && readable() < pieceBytes_) return;
  if (const auto bytes = readIntoRing()) {
    const auto arrivedBy = arrivalOfRead(bytes);
    // The first piece, and the first after a gap, wait for the server's word.
    if ((!read_ || timeAfterGap_) && !hurried_ && askFreshTiming()) {
      heldBytes_ = bytes;
      heldArrivedBy_ = arrivedBy;
      return;
    }
    handOver(bytes, arrivedBy);
  }
  // A stop may be waiting for this piece.
  if (!hurried_) return;
  if (!capturedUntil_) askWhatWasCaptured();
  connection_.signal();
}

// Deliveries come a piece apart, or closer: a longer silence means that we
// were stopped or starved (the server kept what it captured meanwhile and
// now hands it over at once), or that the source delivered nothing (a
// suspended output). Either way the arrival of what comes now says nothing
// of when it was captured.
bool PulseRecordStream::cameAfterGap(Clock::time_point now) const {
  return read_ && !hurried_ && lastDelivery_ && now - *lastDelivery_ > kDeliveryGap;
}

// What was readable before the gap arrived then, and goes as a piece of its
// own; the next piece is timed by what the server says it holds.
void PulseRecordStream::handOverBeforeGap() {
  timeAfterGap_ = true;
  if (heldArrivedBy_ || unreadBeforeNow_ == 0) return;
  if (const auto bytes = readIntoRing(unreadBeforeNow_)) handOver(bytes, arrivalOfRead(bytes), *lastDelivery_);
}

// The last `bytes` read: when their last frame had arrived at the latest.
PulseRecordStream::Clock::time_point PulseRecordStream::arrivalOfRead(std::size_t bytes) {
  framesRead_ += static_cast<std::int64_t>(bytes / frameBytes_);
  const auto arrivedBy = earliestStart_ + timing::lengthOf(framesRead_, rate_);
  earliestStart_ = Clock::time_point::max();
  return arrivedBy;
}

// Copies what is readable into the ring, whole frames, as far as it has
// room, until `most` bytes are read (whole frames); the server keeps the
// rest for the next delivery. A hole is audio the server never had:
// silence keeps what follows in time.
std::size_t PulseRecordStream::readIntoRing(std::size_t most) {
  std::size_t bytes = 0;
  leftBehind_ = false;
  while (bytes < most && readable() > 0) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (pa_stream_peek(stream_, &data, &size) < 0 || size <= peekOffset_) break;
    const auto take = std::min(size - peekOffset_, most - bytes);
    leftBehind_ = take > ring_.space();
    if (leftBehind_) break;
    ring_.write(data ? static_cast<const std::byte*>(data) + peekOffset_ : nullptr, take);
    bytes += take;
    peekOffset_ += take;
    if (peekOffset_ < size) continue;
    pa_stream_drop(stream_);
    peekOffset_ = 0;
  }
  ring_.unwrite(bytes % frameBytes_);
  return bytes - bytes % frameBytes_;
}

// `before`: when the piece was all there at the latest, where the stream
// knows better than its timing figures (the piece came before a gap).
void PulseRecordStream::handOver(std::size_t bytes, Clock::time_point arrivedBy, Clock::time_point before) {
  const auto lastBy = std::min(before, backlogArrival());
  const auto length = timing::lengthOf(static_cast<std::int64_t>(bytes / frameBytes_), rate_);
  const auto capturedBy = lastBy == Clock::time_point::max() ? lastBy : lastBy - length;
  tellReceiver(bytes, std::min(capturedAt(bytes), capturedBy), std::min(arrivedBy, lastBy));
}

// Audio that the source captured before a suspension and held back until
// after it follows on from the last piece: it was captured and had arrived
// right after it (by the stream's pace), whenever the server sends it.
void PulseRecordStream::handOverFollowingOn(std::size_t bytes) {
  const auto frames = static_cast<std::int64_t>(bytes / frameBytes_);
  framesRead_ += frames;
  earliestStart_ = Clock::time_point::max();
  const auto length = timing::lengthOf(frames, rate_);
  tellReceiver(bytes, lastCapturedEnd_, lastArrivedBy_ + length);
}

void PulseRecordStream::tellReceiver(std::size_t bytes, Clock::time_point capturedAt, Clock::time_point arrivedBy) {
  lastCapturedEnd_ = capturedAt + timing::lengthOf(static_cast<std::int64_t>(bytes / frameBytes_), rate_);
  lastArrivedBy_ = arrivedBy;
  read_ = true;
  receiver_.recordStreamDidRead(bytes, capturedAt, arrivedBy);
}

// While a backlog the server told of is read, each piece was there as long
// before the answer as the backlog still ahead of it lasts; after the
// backlog, arrivals speak for themselves again.
PulseRecordStream::Clock::time_point PulseRecordStream::backlogArrival() {
  if (!backlog_ || framesRead_ >= backlog_->endFrame) {
    backlog_.reset();
    return Clock::time_point::max();
  }
  return backlog_->answeredAt - timing::lengthOf(backlog_->endFrame - framesRead_, rate_);
}

// The server's answer: everything it had captured for us by then, read or not.
void PulseRecordStream::noteBacklog() {
  const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
  if (!timing || timing->write_index_corrupt || timing->read_index_corrupt) return;
  const auto unread = std::max<std::int64_t>(0, timing->write_index - timing->read_index);
  backlog_ = Backlog{Clock::now(), framesRead_ + unread / static_cast<std::int64_t>(frameBytes_)};
}

// The server's timing for a stream's first moments can be a snapshot from
// before its source woke up (its latency then seems to shrink by a piece
// with every piece read, from most of a second): the first piece, which
// places the whole stream, waits for fresh timing.
bool PulseRecordStream::askFreshTiming() {
  askingFreshTiming_ = pa_stream_update_timing_info(stream_, onFreshTiming, this);
  return askingFreshTiming_ != nullptr;
}

void PulseRecordStream::onFreshTiming(pa_stream*, int success, void* self) {
  auto* stream = from(self);
  pa_operation_unref(std::exchange(stream->askingFreshTiming_, nullptr));
  if (success && std::exchange(stream->timeAfterGap_, false)) stream->noteBacklog();
  stream->handOverHeld();
  // What came meanwhile.
  stream->onReadable();
}

void PulseRecordStream::handOverHeld() {
  if (!heldArrivedBy_) return;
  const auto arrivedBy = *heldArrivedBy_;
  heldArrivedBy_.reset();
  handOver(heldBytes_, arrivedBy);
}

// Called on every delivery, which holds all that is readable now.
void PulseRecordStream::noteArrival(Clock::time_point now) {
  lastDelivery_ = now;
  earliestStart_ = std::min(earliestStart_, now - timing::lengthOf(framesSent(), rate_));
}

// Now, less the stream's latency (the server's timing, interpolated), and at
// least the piece's own length, which was all captured before now.
PulseRecordStream::Clock::time_point PulseRecordStream::capturedAt(std::size_t bytes) const {
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream_, &latency, &negative) < 0 || negative) latency = 0;
  const auto length = timing::lengthOf(static_cast<std::int64_t>(bytes / frameBytes_), rate_);
  // What the ring had no room for is still with the server, and counted in
  // the latency: the piece came before all of it.
  const auto behind = leftBehind_ ? std::chrono::microseconds(latency) + length
                                  : std::max<Clock::duration>(std::chrono::microseconds(latency), length);
  const auto estimate = Clock::now() - behind;
  // The server's first estimates can reach back before the stream existed.
  return read_ ? estimate : std::max(estimate, readyAt_);
}

void PulseRecordStream::onStateChanged(pa_stream*, void* self) { from(self)->onState(); }

void PulseRecordStream::onRead(pa_stream*, std::size_t, void* self) { from(self)->onReadable(); }

void PulseRecordStream::forgetQuestion() {
  if (askingWhatWasCaptured_) pa_operation_unref(askingWhatWasCaptured_);
  askingWhatWasCaptured_ = nullptr;
}

void PulseRecordStream::onTiming(pa_stream*, int success, void* self) {
  if (success) from(self)->onCaptured();
  else from(self)->forgetQuestion();
}

void PulseRecordStream::onOverflow(pa_stream*, void* self) { from(self)->receiver_.recordStreamDidOverflow(); }

void PulseRecordStream::onSuspended(pa_stream*, void* self) { from(self)->onSuspendedChanged(); }

// The server suspends a source when its device idles or is suspended by
// hand (a monitor with its sink): nothing is captured until it resumes,
// and deliveries stop meanwhile. Its notices say when; its word on what it
// still holds says how much of what comes after the resume was captured
// before the suspension.
void PulseRecordStream::onSuspendedChanged() {
  const auto now = Clock::now();
  if (pa_stream_is_suspended(stream_) > 0) {
    // Before the first piece there is nothing to follow on from: the first
    // piece is placed by the clock.
    if (!read_ || suspension_ || hurried_) return;
    suspension_ = Suspension{now, std::nullopt, std::nullopt};
    return askWhatIsHeld();
  }
  if (!suspension_ || suspension_->resumedAt) return;
  suspension_->resumedAt = now;
  // An answer after the resume would count audio captured since: only
  // what had come before then is known to be from before.
  if (!suspension_->capturedUntil) suspension_->capturedUntil = framesSent();
  readAcrossSuspension(now);
}

void PulseRecordStream::askWhatIsHeld() {
  askingWhatIsHeld_ =
      pa_context_get_source_output_info(connection_.context(), pa_stream_get_index(stream_), onHeld, this);
  // Without the server's word, what has come is all that is known to be
  // from before.
  if (!askingWhatIsHeld_) suspension_->capturedUntil = framesSent();
}

// While the source is suspended, what it captured before is either with us
// (readable) or still with the server (its buffer latency: a monitor holds
// back what its sink may yet rewrite, and sends it once the sink renders
// again).
void PulseRecordStream::onHeld(pa_context*, const pa_source_output_info* info, int eol, void* self) {
  auto* stream = from(self);
  if (eol) {
    pa_operation_unref(std::exchange(stream->askingWhatIsHeld_, nullptr));
    return;
  }
  auto& suspension = stream->suspension_;
  if (!info || !suspension || suspension->resumedAt || suspension->capturedUntil) return;
  const auto heldBytes = pa_usec_to_bytes(info->buffer_usec, pa_stream_get_sample_spec(stream->stream_));
  suspension->capturedUntil = stream->framesSent() + static_cast<std::int64_t>(heldBytes / stream->frameBytes_);
}

// Across a suspension: what the source captured before it follows on from
// the last piece, then the track pauses for as long as the suspension
// lasted, and what comes after the resume is read as usual.
void PulseRecordStream::readAcrossSuspension(Clock::time_point now) {
  auto& suspension = *suspension_;
  // A piece waiting for fresh timing goes first; it reads on then.
  if (heldArrivedBy_ || (!suspension.capturedUntil && !hurried_)) return;
  const auto until = suspension.capturedUntil.value_or(framesSent());
  if (until > framesRead_) {
    const auto before = static_cast<std::size_t>(until - framesRead_) * frameBytes_;
    if (const auto bytes = readIntoRing(before)) handOverFollowingOn(bytes);
  }
  // A stop takes what there is, and may be waiting for it.
  if (hurried_) connection_.signal();
  // The rest of it comes with the next delivery.
  if (!suspension.resumedAt || (framesRead_ < until && !hurried_)) return;
  receiver_.recordStreamDidPause(*suspension.resumedAt - suspension.at);
  suspension_.reset();
  if (askingWhatIsHeld_) {
    pa_operation_cancel(askingWhatIsHeld_);
    pa_operation_unref(std::exchange(askingWhatIsHeld_, nullptr));
  }
  noteArrival(now);
  readPieces();
  unreadBeforeNow_ = readable();
}

}  // namespace tolvar::linuxbackend::soundserver
