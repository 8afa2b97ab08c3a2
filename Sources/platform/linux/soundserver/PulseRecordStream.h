#pragma once

#include <pulse/introspect.h>
#include <pulse/stream.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/PlatformError.h"
#include "platform/linux/soundserver/PieceRing.h"
#include "platform/linux/soundserver/PulseConnection.h"
#include "platform/linux/timing/StreamTimeline.h"

namespace tolvar::linuxbackend::soundserver {

// One record stream on one named source, taking audio in large pieces (the
// server wakes us about four times a second) and handing each over in one
// call. The server may not move it to another source: when the source goes
// away the stream ends, and its owner decides what comes next.
//
// Threads: made, used and destroyed with the loop lock held; the receiver is
// called on the sound server's thread, never after destruction.
class PulseRecordStream {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPiece{250};

  class Receiver {
   public:
    virtual ~Receiver() = default;
    virtual void recordStreamIsReady() = 0;
    // A piece: the last `bytes` written to the ring and not yet handed
    // over, whole frames of everything readable now (as much as the ring
    // takes; the server keeps the rest for the next piece), holes as
    // silence, in the stream's format. `capturedAt` is when its first frame
    // was captured (by the server's latency). `arrivedBy` is when its last
    // frame had arrived at the latest, from the earliest of the deliveries
    // that made up the piece carried on at the nominal rate: a source that
    // hands audio over in bursts (an output's monitor) delays some of them,
    // never hurries one, so this keeps the device's pace where single
    // arrivals jitter.
    virtual void recordStreamDidRead(std::size_t bytes, Clock::time_point capturedAt,
                                     Clock::time_point arrivedBy) = 0;
    // Audio was lost before the next piece.
    virtual void recordStreamDidOverflow() = 0;
    // The source captured nothing for `length` (the server suspended it)
    // between the last piece and the next: the next follows that much
    // silence after the last.
    virtual void recordStreamDidPause(Clock::duration length) = 0;
    // The stream ended while the connection lives: `sourceGone` when its
    // source went away (or was gone when it connected, though the server
    // offered another), else a failure described by `error`.
    virtual void recordStreamDidEnd(bool sourceGone, const platform::PlatformError& error) = 0;
  };

  // Starts connecting; the receiver hears whether it became ready. Throws
  // PlatformError (with `what` before the reason) when the server refuses at
  // once. `timedByLatency`: the receiver places pieces by their capture
  // times, so the server's timing is kept fresh all along; otherwise it is
  // asked for only where the stream itself needs it.
  PulseRecordStream(PulseConnection& connection, Receiver& receiver, PieceRing& ring, const std::string& what,
                    const char* name, const pa_sample_spec& spec, const pa_channel_map* channels,
                    const std::string& source, bool timedByLatency);
  // A stream still connecting is disconnected once the server has made it,
  // so that it never stays there.
  ~PulseRecordStream();
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;

  const std::string& source() const { return source_; }
  // The stream's actual source (its name), once ready.
  std::string deviceName() const;
  // The stop: asks for what the source holds in small pieces, so the last
  // partial piece arrives promptly instead of at the next full one.
  void hurry();
  // Since hurry(), the server has said what its source had captured, and all
  // of it has been read: nothing recorded before the stop is still to come.
  bool caughtUp() const;

 private:
  void onState();
  bool onAskedSource() const;
  void endAsSourceGone();
  void onReadable();
  void readPieces();
  std::size_t readable() const;
  std::int64_t framesSent() const;
  bool cameAfterGap(Clock::time_point now) const;
  void handOverBeforeGap();
  Clock::time_point arrivalOfRead(std::size_t bytes);
  std::size_t readIntoRing(std::size_t most = static_cast<std::size_t>(-1));
  void handOver(std::size_t bytes, Clock::time_point arrivedBy, Clock::time_point before = Clock::time_point::max());
  void handOverFollowingOn(std::size_t bytes);
  void tellReceiver(std::size_t bytes, Clock::time_point capturedAt, Clock::time_point arrivedBy);
  void onSuspendedChanged();
  void askWhatIsHeld();
  static void onHeld(pa_context* context, const pa_source_output_info* info, int eol, void* self);
  void readAcrossSuspension(Clock::time_point now);
  bool askFreshTiming();
  static void onFreshTiming(pa_stream* stream, int success, void* self);
  void handOverHeld();
  Clock::time_point backlogArrival();
  void noteBacklog();
  void noteArrival(Clock::time_point now);
  Clock::time_point capturedAt(std::size_t bytes) const;

  static void onStateChanged(pa_stream* stream, void* self);
  static void disconnectOnceMade(pa_stream* stream, void* unused);
  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  static void onOverflow(pa_stream* stream, void* self);
  static void onSuspended(pa_stream* stream, void* self);
  void askWhatWasCaptured();
  void onCaptured();
  void forgetQuestion();
  static void onTiming(pa_stream* stream, int success, void* self);

  PulseConnection& connection_;
  Receiver& receiver_;
  PieceRing& ring_;
  const std::string what_;
  const std::string source_;
  pa_stream* stream_ = nullptr;
  std::size_t frameBytes_ = 0;
  std::size_t pieceBytes_ = 0;
  bool hurried_ = false;
  // After hurry(): the server's write position to read up to, once it told
  // it with an empty device buffer behind it.
  std::optional<std::int64_t> capturedUntil_;
  pa_operation* askingWhatWasCaptured_ = nullptr;
  std::uint32_t rate_ = 0;
  Clock::time_point readyAt_;
  bool read_ = false;
  std::int64_t framesRead_ = 0;
  // Bytes of the fragment at the read position already in the ring: a
  // piece may end inside a fragment the server sent.
  std::size_t peekOffset_ = 0;
  // Where the last piece handed over ends: when its last frame was captured,
  // and had arrived at the latest.
  Clock::time_point lastCapturedEnd_;
  Clock::time_point lastArrivedBy_;
  // The first piece, in the ring, waiting for fresh timing: its size, and
  // when its last frame arrived.
  std::size_t heldBytes_ = 0;
  // The last read left audio with the server for want of room in the ring.
  bool leftBehind_ = false;
  std::optional<Clock::time_point> heldArrivedBy_;
  pa_operation* askingFreshTiming_ = nullptr;
  // The earliest moment, over the deliveries since the last piece, that the
  // stream's first frame would have arrived at at the nominal rate.
  Clock::time_point earliestStart_ = Clock::time_point::max();
  std::optional<Clock::time_point> lastDelivery_;
  // Readable and not read once the last delivery was handled.
  std::size_t unreadBeforeNow_ = 0;
  // The piece after a gap waits for the server to say what it holds.
  bool timeAfterGap_ = false;
  // What the server had captured for us when it answered after a gap: up to
  // which of our frames, and when it said so.
  struct Backlog {
    Clock::time_point answeredAt;
    std::int64_t endFrame = 0;
  };
  std::optional<Backlog> backlog_;
  // The server suspended the source (as when an output idles or is
  // suspended by hand): when it told us, when it told us of the resume, and
  // up to which of our frames the source had captured before (what it held
  // back then comes only after the resume).
  struct Suspension {
    Clock::time_point at;
    std::optional<Clock::time_point> resumedAt;
    std::optional<std::int64_t> capturedUntil;
  };
  std::optional<Suspension> suspension_;
  pa_operation* askingWhatIsHeld_ = nullptr;
};

}  // namespace tolvar::linuxbackend::soundserver
