/*
 * Carries audio notes from one producer thread to the corrector and the sink on an executor.
 * post() ties the ring's pending bytes to a note, queues it and wakes the executor; runNotes()
 * then works through the queue in order and gives each region back to the ring. drain() runs what
 * is left, waits for it up to a limit, and drops the sink, after which later notes are consumed
 * without effect.
 */
#include "platform/linux/tracks/TrackProcessing.h"

#include <pulse/def.h>

#include <asio/bind_allocator.hpp>
#include <asio/post.hpp>
#include <condition_variable>

namespace tolvar::linuxbackend::tracks {

namespace {

constexpr const char* kDomain = "pulse.stream";

}  // namespace

// Hands out the track's wake slot when it is free and large enough, else the
// heap (never in steady state: one wake is queued at a time).
template <typename T>
struct TrackProcessing::WakeAllocator {
  using value_type = T;

  explicit WakeAllocator(WakeSlot& wakeSlot) : slot(&wakeSlot) {}
  template <typename U>
  WakeAllocator(const WakeAllocator<U>& other) : slot(other.slot) {}

  T* allocate(std::size_t count) {
    // The size is tested first, so a request too large for the slot does not mark it as taken. The
    // acquire pairs with the release in deallocate().
    if (sizeof(T) * count <= WakeSlot::kBytes && !slot->inUse.exchange(true, std::memory_order_acquire)) {
      return reinterpret_cast<T*>(slot->storage);
    }
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* pointer, std::size_t count) {
    // The address tells where the memory came from; freeing a heap block must not mark the slot
    // free while another handler occupies it.
    if (reinterpret_cast<std::byte*>(pointer) == slot->storage) return slot->inUse.store(false, std::memory_order_release);
    std::allocator<T>().deallocate(pointer, count);
  }
  template <typename U>
  bool operator==(const WakeAllocator<U>& other) const { return slot == other.slot; }

  WakeSlot* slot;
};

std::shared_ptr<TrackProcessing> TrackProcessing::make(Executor executor, platform::SampleFormat format,
                                                       std::uint32_t channels, std::uint32_t rate,
                                                       std::size_t ringBytes, Sink sink, Failure failure) {
  return std::shared_ptr<TrackProcessing>(new TrackProcessing(std::move(executor), format, channels, rate, ringBytes,
                                                              std::move(sink), std::move(failure)));
}

TrackProcessing::TrackProcessing(Executor executor, platform::SampleFormat format, std::uint32_t channels,
                                 std::uint32_t rate, std::size_t ringBytes, Sink sink, Failure failure)
    : executor_(std::move(executor)),
      ring_(ringBytes),
      corrector_(format, channels, rate),
      sink_(std::move(sink)),
      failure_(std::move(failure)) {}

bool TrackProcessing::post(Note note) {
  note.region = ring_.handOver();
  const auto tail = noteTail_.load(std::memory_order_relaxed);
  // The counters only grow and are reduced modulo kNotes on access: tail 70 with head 6 means 64
  // notes waiting, so the queue is full, and slot 70 % 64 = 6 still holds an unread note.
  if (tail - noteHead_.load(std::memory_order_acquire) == kNotes) return false;
  notes_[tail % kNotes] = note;
  // The release store publishes the note written just before it to the consumer's acquire load.
  noteTail_.store(tail + 1, std::memory_order_release);
  wake();
  return true;
}

// One wake at a time is queued; it takes every note that came meanwhile.
void TrackProcessing::wake() {
  if (scheduled_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(executor_, asio::bind_allocator(WakeAllocator<void>(wakeSlot_), [self = shared_from_this()] {
               // Cleared before the notes are read: a note arriving during the run then queues
               // another wake. Cleared afterwards, one posted just after the last check of the
               // tail could be left waiting.
               self->scheduled_.store(false, std::memory_order_release);
               self->runNotes();
             }));
}

// On the processing thread.
void TrackProcessing::runNotes() {
  std::lock_guard guard(mutex_);
  for (auto head = noteHead_.load(std::memory_order_relaxed); head != noteTail_.load(std::memory_order_acquire);
       ++head) {
    run(notes_[head % kNotes]);
    // The region is released only after the work has read its bytes, and the head moves last,
    // because the producer may overwrite the note's slot from then on.
    ring_.release(notes_[head % kNotes].region);
    noteHead_.store(head + 1, std::memory_order_release);
  }
}

// What cannot be processed ends the track as a failed device would: the
// owner finishes its file with what came before.
void TrackProcessing::run(const Note& note) {
  if (!sink_) return;
  try {
    auto audio = work(note);
    sink_(std::move(audio));
  } catch (const std::exception& error) {
    // Clearing the sink first means a failure is reported at most once. The callback runs with
    // mutex_ held, so it must not call drain() itself.
    sink_ = nullptr;
    if (failure_) failure_(platform::PlatformError(kDomain, PA_ERR_INTERNAL, std::string("Cannot process the audio: ") + error.what()));
  }
}

timing::CorrectedAudio TrackProcessing::work(const Note& note) {
  switch (note.work) {
    case Note::Work::audio: {
      // With skip 1024 and use 2048, bytes 1024 to 3071 of the region are processed.
      const auto bytes = ring_.view(note.region, scratch_).subspan(note.skip, note.use);
      const auto& placement = note.placement;
      return corrector_.audio(bytes, placement.deviceRate, placement.targetEnd, placement.afterGap, placement.start);
    }
    case Note::Work::silence: return corrector_.silenceUntil(note.position);
    case Note::Work::finish: return corrector_.finish(note.position);
  }
  return {};
}

bool TrackProcessing::drain(std::chrono::milliseconds timeout) {
  struct Drained {
    std::mutex mutex;
    std::condition_variable done;
    bool drained = false;
  };
  // Shared with the handler, which may still run after a timeout has ended this call.
  auto drained = std::make_shared<Drained>();
  asio::post(executor_, [self = shared_from_this(), drained] {
    self->runNotes();
    std::lock_guard guard(drained->mutex);
    drained->drained = true;
    drained->done.notify_all();
  });
  bool inTime = false;
  {
    std::unique_lock guard(drained->mutex);
    inTime = drained->done.wait_for(guard, timeout, [&] { return drained->drained; });
  }
  // Let go of the sink (and the outputs' queues it holds) while they exist.
  std::lock_guard guard(mutex_);
  // Taking mutex_ waits for a batch already running, even past the timeout.
  sink_ = nullptr;
  failure_ = nullptr;
  return inTime;
}

}  // namespace tolvar::linuxbackend::tracks
