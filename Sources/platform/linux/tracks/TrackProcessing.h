#pragma once

#include <array>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/PlatformError.h"
#include "platform/linux/soundserver/PieceRing.h"
#include "platform/linux/timing/DriftCorrector.h"
#include "platform/linux/timing/MeasuredTimeline.h"

namespace tolvar::linuxbackend::tracks {

// The processing side of a track: what the sound server's thread placed and
// handed over (the bytes in a PieceRing, with a note of where they go) is
// brought onto the clock by the drift corrector and passed to the sink, on
// the processing thread, in order.
//
// Threads: ring() and post() are the sound server's (one producer, loop lock
// held) and never allocate, wait or take a lock; the work runs on the
// processing thread; drain() comes from the stopping thread.
class TrackProcessing : public std::enable_shared_from_this<TrackProcessing> {
 public:
  using Executor = asio::thread_pool::executor_type;
  using Sink = std::function<void(timing::CorrectedAudio audio)>;
  using Failure = std::function<void(const platform::PlatformError& error)>;

  // What to do with the bytes handed over with it.
  struct Note {
    enum class Work { audio, silence, finish };
    // `use` bytes from `skip` into the region, going where `placement` says.
    static Note audio(std::size_t skip, std::size_t use, const timing::MeasuredTimeline::Placement& placement) {
      return Note{Work::audio, {}, skip, use, placement, 0};
    }
    // Nothing was captured up to frame `position`.
    static Note silenceUntil(std::int64_t position) { return Note{Work::silence, {}, 0, 0, {}, position}; }
    // The track ends at frame `position`.
    static Note finishAt(std::int64_t position) { return Note{Work::finish, {}, 0, 0, {}, position}; }

    Work work = Work::finish;
    soundserver::PieceRing::Region region;
    // audio: `use` bytes from `skip` into the region, going where `placement` says.
    std::size_t skip = 0;
    std::size_t use = 0;
    timing::MeasuredTimeline::Placement placement;
    // silence, finish: up to this frame of the timeline.
    std::int64_t position = 0;
  };

  // `failure` hears of work that threw; nothing reaches the sink after it.
  // Audio in `format`, `channels` and `rate`; a ring of `ringBytes`.
  static std::shared_ptr<TrackProcessing> make(Executor executor, platform::SampleFormat format, std::uint32_t channels,
                                               std::uint32_t rate, std::size_t ringBytes, Sink sink, Failure failure);
  TrackProcessing(const TrackProcessing&) = delete;
  TrackProcessing& operator=(const TrackProcessing&) = delete;

  soundserver::PieceRing& ring() { return ring_; }
  // The ring's pending bytes go with `note`. False when the consumer is so
  // far behind that the notes are full: the note is lost.
  bool post(Note note);
  // Waits until everything posted has reached the sink, at most `timeout`;
  // then what is still queued is cancelled. Either way nothing reaches the
  // sink afterwards, and the sink is let go here. False when cut short.
  bool drain(std::chrono::milliseconds timeout);

 private:
  // Notes in order from the one producer to the one consumer.
  static constexpr std::size_t kNotes = 64;
  // Memory for the one wake-up a track has queued at a time, so that
  // posting it from the sound server's thread allocates nothing.
  struct WakeSlot {
    static constexpr std::size_t kBytes = 256;
    alignas(std::max_align_t) std::byte storage[kBytes];
    std::atomic<bool> inUse{false};
  };
  template <typename T>
  struct WakeAllocator;

  TrackProcessing(Executor executor, platform::SampleFormat format, std::uint32_t channels, std::uint32_t rate,
                  std::size_t ringBytes, Sink sink, Failure failure);
  void wake();
  void runNotes();
  void run(const Note& note);
  timing::CorrectedAudio work(const Note& note);

  const Executor executor_;
  soundserver::PieceRing ring_;
  std::array<Note, kNotes> notes_;
  std::atomic<std::size_t> noteHead_{0};
  std::atomic<std::size_t> noteTail_{0};
  std::atomic<bool> scheduled_{false};
  WakeSlot wakeSlot_;

  // The processing thread's; the mutex lets a drain cut short cancel.
  std::mutex mutex_;
  timing::DriftCorrector corrector_;
  Sink sink_;
  Failure failure_;
  std::vector<std::byte> scratch_;
};

}  // namespace tolvar::linuxbackend::tracks
