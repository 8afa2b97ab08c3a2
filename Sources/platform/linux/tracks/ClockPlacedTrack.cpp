#include "platform/linux/tracks/ClockPlacedTrack.h"

#include <pulse/error.h>

#include <algorithm>

namespace tolvar::linuxbackend::tracks {

namespace {

constexpr const char* kDomain = "pulse.stream";
// How long a start may take to record its first device: the connection's own
// patience with a server that does not answer. A start takes 13-26 ms on
// the test servers (bench/live_recording.py).
constexpr std::chrono::seconds kStartTimeout{soundserver::PulseConnection::kConnectTimeout};
// How long a stop waits for an abandoned start to give up: the start's
// connect and its queries each give up within their own timeout.
constexpr std::chrono::seconds kStartGivesUp{3 * soundserver::PulseConnection::kConnectTimeout};
// How long the stop waits for the last partial piece. A hurried source hands
// it over within tens of milliseconds; this also covers an output whose
// first block came late (whole stops took 34-166 ms in
// bench/live_recording.py).
constexpr std::chrono::milliseconds kLastPieceTimeout{300};
// How long the stop waits for the processing queue to catch up. Resampling
// a piece takes a millisecond or two, so only a starved machine gets here:
// then what is still queued is cancelled rather than left to run later.
constexpr std::chrono::seconds kDrainTimeout{2};
// The silence timer ticks at the pace of pieces while nothing arrives.
constexpr std::chrono::milliseconds kSilenceTick = soundserver::PulseRecordStream::kPiece;
// A device that hands its audio over in late-only bursts (an output's
// monitor) has its first pieces held this long, then placed by the earliest
// of their arrivals: a burst that catches up on what the output played
// before the stream started counts from its end, so what was played before
// the start is left out, and one arrival held up by a busy machine does not
// place the whole track late. Measured on test sinks: the catch-up burst and
// the next piece at pace come within 0.3 s; longer would keep a disk that
// fills early or a kill from the first audio. A device whose pieces come as
// captured is placed by its first piece at once.
constexpr std::chrono::milliseconds kBurstsFirstHold{300};

std::chrono::steady_clock::duration firstPlacementHold(ClockPlacedTrack::Timing timing) {
  if (timing == ClockPlacedTrack::Timing::inBursts) return kBurstsFirstHold;
  return std::chrono::steady_clock::duration::zero();
}

ClockPlacedTrack* from(void* self) { return static_cast<ClockPlacedTrack*>(self); }

}  // namespace

// The output's monitor renders in bursts and follows the default output;
// the microphone delivers as it captures and stays on the device it names.
const ClockPlacedTrack::Kind ClockPlacedTrack::kSystemAudio{
    timing::RecordingMoments::Track::system, Timing::inBursts, "Cannot record the sound server's output",
    "System audio", PA_SUBSCRIPTION_EVENT_SINK, false};
const ClockPlacedTrack::Kind ClockPlacedTrack::kMicrophone{
    timing::RecordingMoments::Track::microphone, Timing::asCaptured, "Cannot record from the microphone",
    "Microphone", PA_SUBSCRIPTION_EVENT_SOURCE, true};

ClockPlacedTrack::ClockPlacedTrack(std::shared_ptr<soundserver::PulseConnection> connection, Kind kind,
                                   TrackProcessing::Executor processing)
    : connection_(std::move(connection)), kind_(kind), processingQueue_(std::move(processing)) {}

ClockPlacedTrack::~ClockPlacedTrack() = default;

void ClockPlacedTrack::start(Reports reports, Sink sink) {
  {
    auto lock = connection_->lock();
    if (phase_ != Phase::idle) {
      throw platform::PlatformError(kDomain, PA_ERR_BADSTATE, std::string(kind_.failure) + ": already started");
    }
    phase_ = Phase::starting;
  }
  try {
    connection_->connect(&abandoned_);
    // Outside the lock: the format's queries take it themselves.
    begin(prepare(), std::move(reports), std::move(sink));
  } catch (const platform::PlatformError& error) {
    auto lock = connection_->lock();
    if (!startError_) startError_ = error;
  } catch (const std::exception& error) {
    auto lock = connection_->lock();
    if (!startError_) startError_ = startFailure(PA_ERR_INTERNAL, error.what());
  }
  endStart();
}

void ClockPlacedTrack::begin(const Format& format, Reports reports, Sink sink) {
  auto lock = connection_->lock();
  if (abandoned_) return;
  if (!pa_sample_spec_valid(&format.spec)) {
    startError_ = startFailure(PA_ERR_INVALID, "the input has no usable format");
    return;
  }
  format_ = format;
  frameBytes_ = pa_frame_size(&format.spec);
  reports_ = std::move(reports);
  // A second of audio: four pieces, and room for the consumer to fall behind.
  const auto ringBytes = frameBytes_ * format.spec.rate;
  processing_ = TrackProcessing::make(processingQueue_, format.sampleFormat, format.spec.channels, format.spec.rate,
                                      ringBytes, std::move(sink), reports_.failure);
  const auto origin = connection_->moments().start(kind_.moment, Clock::now());
  timeline_.emplace(format.spec.rate, origin, kind_.timing);
  connection_->addListener(this);
  listening_ = true;
  armSilence();
  chooseDevice();
  waitUntilRecording();
}

void ClockPlacedTrack::waitUntilRecording() {
  const bool settled = connection_->waitUntil([this] { return ready_ || startError_ || abandoned_; }, kStartTimeout);
  if (!settled && !startError_) startError_ = startFailure(PA_ERR_TIMEOUT, "Timeout");
}

// Either the track runs, or nothing of it is left and the start throws.
void ClockPlacedTrack::endStart() {
  platform::PlatformError error("", 0, "");
  {
    auto lock = connection_->lock();
    if (!startError_ && abandoned_) startError_ = startFailure(PA_ERR_BADSTATE, "stopped while starting");
    if (!startError_) phase_ = Phase::running;
    else finish();
    // A stop may be waiting for the start to end.
    connection_->signal();
    if (!startError_) return;
    error = *startError_;
  }
  drain();
  throw error;
}

void ClockPlacedTrack::abandonStart() {
  auto lock = connection_->lock();
  abandoned_ = true;
  connection_->signal();
}

void ClockPlacedTrack::stop() {
  {
    auto lock = connection_->lock();
    abandoned_ = true;
    connection_->signal();
    connection_->waitUntil([this] { return phase_ != Phase::starting; }, kStartGivesUp);
    if (phase_ == Phase::running && !failed_) catchUpToStop();
    finish();
  }
  drain();
}

// Loop lock held: everything captured up to the shared stop moment is
// placed, silence for what was not, and the corrector ends there. The other
// track begins its stop at once too, so its last piece is on its way while
// this one's file is finished.
void ClockPlacedTrack::catchUpToStop() {
  beginStop();
  connection_->tellRecordingStops(*this);
  if (stream_ && receiving_) {
    stream_->hurry();
    connection_->waitUntil([&] { return !stream_ || timeline_->timeline().reaches(*stopAt_, stream_->caughtUp()); },
                          kLastPieceTimeout);
  }
  placeSilenceUntil(*stopAt_);
  post(TrackProcessing::Note::finishAt(timeline_->timeline().end()));
}

// Loop lock held: from here on audio is cut at the shared stop moment, and
// the stream hands over what its source holds in small pieces.
void ClockPlacedTrack::beginStop() {
  if (stopAt_) return;
  stopAt_ = connection_->moments().stop(kind_.moment, Clock::now());
  timeline_->endMeasurement();
  placeHeld();
  if (stream_ && receiving_) stream_->hurry();
}

void ClockPlacedTrack::recordingStops() {
  if (phase_ == Phase::running && !failed_) beginStop();
}

// Loop lock held: nothing of the recording is left on the server and no
// callback follows.
void ClockPlacedTrack::finish() {
  phase_ = Phase::stopped;
  letGo();
  if (listening_) connection_->removeListener(this);
  listening_ = false;
}

// Loop lock held, the track no longer active: no stream, query or tick is left.
void ClockPlacedTrack::letGo() {
  dropStream();
  queries_.cancelAll();
  connection_->stopTimer(silenceTimer_);
  silenceArmed_ = false;
}

// Outside the loop lock: the work queued so far has reached the sink, or is
// cancelled; either way none of it runs against the sink afterwards.
void ClockPlacedTrack::drain() {
  std::shared_ptr<TrackProcessing> processing;
  Reports reports;
  {
    auto lock = connection_->lock();
    processing = std::move(processing_);
    reports = reports_;
  }
  if (!processing || processing->drain(kDrainTimeout) || !reports.notice) return;
  reports.notice(std::string(kind_.streamName) +
                 ": the last audio before the stop could not be processed in time and is left out");
}

bool ClockPlacedTrack::record(const std::string& source, const std::string& description) {
  dropStream();
  try {
    stream_ = std::make_unique<soundserver::PulseRecordStream>(
        *connection_, static_cast<Receiver&>(*this), processing_->ring(), std::string(kind_.failure),
        kind_.streamName, format_.spec, &format_.channels, source, kind_.timing == Timing::asCaptured);
    description_ = description;
    return true;
  } catch (const platform::PlatformError& error) {
    // Gone again already while running: its removal makes the policy choose again.
    if (starting()) fail(error);
    return false;
  }
}

void ClockPlacedTrack::recordNothing() { dropStream(); }

// Silence stands in until another stream delivers.
void ClockPlacedTrack::dropStream() {
  placeHeld();
  stream_.reset();
  ready_ = false;
  receiving_ = false;
  if (timeline_) timeline_->markBreak();
  if (active()) armSilence();
}

void ClockPlacedTrack::fail(const platform::PlatformError& error) {
  if (phase_ == Phase::starting) {
    if (!startError_) startError_ = error;
    connection_->signal();
    return;
  }
  if (!active()) return;
  failed_ = true;
  letGo();
  if (reports_.failure) reports_.failure(error);
}

void ClockPlacedTrack::notice(const std::string& text) {
  if (reports_.notice) reports_.notice(text);
}

platform::PlatformError ClockPlacedTrack::startFailure(long code, const std::string& reason) const {
  return platform::PlatformError(kDomain, code, std::string(kind_.failure) + ": " + reason);
}

// The timer ticks once a piece's length while nothing arrives; audio that
// flows keeps its own time and lets it rest.
void ClockPlacedTrack::armSilence() {
  if (silenceArmed_) return;
  silenceArmed_ = true;
  if (silenceTimer_) return connection_->restartTimer(silenceTimer_, kSilenceTick);
  silenceTimer_ = connection_->startTimer(kSilenceTick, onSilenceTick, this);
}

void ClockPlacedTrack::onSilenceTick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto* track = from(self);
  track->silenceArmed_ = false;
  if (!track->active() || track->receiving_) return;
  // A stream about to deliver places its first piece by the clock itself.
  if (track->phase_ == Phase::running && !track->stream_) track->placeSilenceUntil(Clock::now());
  track->armSilence();
}

// Nothing was captured up to `until`: the timeline is filled with silence,
// so the recording starts when the track starts and lasts while it runs.
// Audio that arrives later goes after that silence, never over it.
void ClockPlacedTrack::placeSilenceUntil(Clock::time_point until) {
  if (const auto stop = stopMoment()) until = std::min(until, *stop);
  if (const auto end = timeline_->placeSilenceUntil(until)) {
    post(TrackProcessing::Note::silenceUntil(*end));
  }
}

void ClockPlacedTrack::recordStreamIsReady() {
  if (!active()) return;
  ready_ = true;
  placedAny_ = false;
  timeline_->newDevice();
  deviceIsRecording();
  connection_->signal();
}

// A microphone's pieces come as it captures them: the server's latency times
// them more closely than their arrival. An output renders ahead in bursts
// and the server's latency for its monitor is no guide: the pace of the
// earliest arrivals is its clock.
void ClockPlacedTrack::recordStreamDidRead(std::size_t bytes, Clock::time_point capturedAt,
                                           Clock::time_point arrivedBy) {
  if (!active()) return;
  receiving_ = true;
  const auto frames = static_cast<std::int64_t>(bytes / frameBytes_);
  const auto lastFrameAt =
      kind_.timing == Timing::asCaptured ? capturedAt + timing::lengthOf(frames, format_.spec.rate) : arrivedBy;
  if (!placedAny_ && !stopAt_) {
    hold(bytes, lastFrameAt);
    if (lastFrameAt - held_->firstArrival < firstPlacementHold(kind_.timing)) return;
    return placeHeld();
  }
  placeHeld();
  place(bytes, lastFrameAt);
}

// The held pieces leave the ring, which stays free for the audio that follows.
void ClockPlacedTrack::hold(std::size_t bytes, Clock::time_point lastFrameAt) {
  if (!held_) held_.emplace(HeldStart{{}, lastFrameAt, Clock::time_point::max()});
  auto& ring = processing_->ring();
  const auto at = held_->bytes.size();
  held_->bytes.resize(at + bytes);
  ring.copyPendingTail(bytes, held_->bytes.data() + at);
  ring.unwrite(bytes);
  const auto frames = static_cast<std::int64_t>(held_->bytes.size() / frameBytes_);
  held_->earliestStart = std::min(held_->earliestStart, lastFrameAt - timing::lengthOf(frames, format_.spec.rate));
}

void ClockPlacedTrack::placeHeld() {
  if (held_ && active()) {
    auto& ring = processing_->ring();
    const auto frames = static_cast<std::int64_t>(held_->bytes.size() / frameBytes_);
    if (ring.space() >= held_->bytes.size()) {
      ring.write(held_->bytes.data(), held_->bytes.size());
      place(held_->bytes.size(), held_->earliestStart + timing::lengthOf(frames, format_.spec.rate));
    } else {
      timeline_->markBreak();
    }
  }
  held_.reset();
}

// The last `bytes` handed over, whose last frame was captured at
// `lastFrameAt`, go where the timeline says; what came before the start or
// after the stop is left out.
void ClockPlacedTrack::place(std::size_t bytes, Clock::time_point lastFrameAt) {
  placedAny_ = true;
  const auto rate = format_.spec.rate;
  const auto received = static_cast<std::int64_t>(bytes / frameBytes_);
  const auto firstFrameAt = lastFrameAt - timing::lengthOf(received, rate);
  const auto& timeline = timeline_->timeline();
  const auto early = std::min(received, timeline.framesBeforeOrigin(firstFrameAt));
  auto frames = received - early;
  if (const auto stop = stopMoment()) frames = std::min(frames, timeline_->deviceFramesIn(timeline.framesUntil(*stop)));
  if (frames <= 0) return;
  const auto placedAt = firstFrameAt + timing::lengthOf(early, rate);
  const auto before = processing_->ring().pending() - bytes;
  const auto placement = timeline_->place(frames, placedAt + timing::lengthOf(frames, rate), placedAt);
  post(TrackProcessing::Note::audio(before + static_cast<std::size_t>(early) * frameBytes_,
                                    static_cast<std::size_t>(frames) * frameBytes_, placement));
  tellDrift();
}

// The recording's stop moment once one is known: this track's own, or the
// one the other track proposed when it stopped, which this track's stop
// will take. The tracks stop one after the other (on a busy machine, a piece
// or more apart): what the later captured meanwhile is left out, so both
// files end at the same moment.
std::optional<ClockPlacedTrack::Clock::time_point> ClockPlacedTrack::stopMoment() const {
  if (stopAt_) return stopAt_;
  return connection_->moments().stopProposedTo(kind_.moment, Clock::now());
}

// A consumer so far behind that its notes are full loses this one: what
// follows comes after a gap.
void ClockPlacedTrack::post(const TrackProcessing::Note& note) {
  if (processing_ && !processing_->post(note) && timeline_) timeline_->markBreak();
}

void ClockPlacedTrack::tellDrift() {
  const auto ppm = timeline_->newlySettledDriftPpm();
  if (ppm && reports_.measurement) reports_.measurement(timing::driftNotice(driftSubject(), *ppm));
}

void ClockPlacedTrack::recordStreamDidOverflow() {
  // The lost time is a gap; the rate learnt so far stays.
  if (timeline_) timeline_->markBreak();
}

// What the device captured before its pause has been placed; the silence
// goes after it. Before anything is placed, the first piece goes by the
// clock anyway; after the stop, the stop fills the timeline.
void ClockPlacedTrack::recordStreamDidPause(Clock::duration length) {
  if (!active() || stopMoment()) return;
  placeHeld();
  if (!placedAny_) return;
  post(TrackProcessing::Note::silenceUntil(timeline_->pause(length)));
}

void ClockPlacedTrack::recordStreamDidEnd(bool sourceGone, const platform::PlatformError& error) {
  if (!active()) return;
  if (!sourceGone || (starting() && kind_.startsOnNamedDevice)) return fail(error);
  dropStream();
  chooseDevice();
}

void ClockPlacedTrack::serverDidChange(pa_subscription_event_type_t event, std::uint32_t) {
  if (!active()) return;
  const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // Devices coming and going, and the server's defaults; not volume changes.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER || (facility == kind_.devices && type != PA_SUBSCRIPTION_EVENT_CHANGE)) {
    chooseDevice();
  }
}

void ClockPlacedTrack::serverWasLost() {
  if (!active()) return;
  if (starting()) return fail(connection_->lastError("Lost the connection to the sound server"));
  dropStream();
  queries_.cancelAll();
}

void ClockPlacedTrack::serverCameBack() {
  if (phase_ != Phase::running || failed_) return;
  serverCameBackNotice();
  chooseDevice();
}

void ClockPlacedTrack::serverIsGone(const platform::PlatformError& error) { fail(error); }

}  // namespace tolvar::linuxbackend::tracks
