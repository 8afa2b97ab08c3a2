#pragma once

#include <asio/post.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "platform/Asynchronous.h"

namespace tolvar {

// How much audio each file's writer may hold for a slow disk before pieces
// are dropped: about 6 MB a track of 48 kHz mono float.
inline constexpr std::chrono::seconds kWriterQueueBound{30};

// Hands pieces of audio from a capture thread to the writer of one file,
// which runs on a serial queue of its own. At most `bound` of audio waits in
// between, counting what is being written: a piece that finds no room is
// dropped, and the writer is told how many frames it lost before the next
// piece it gets, so it can stand silence in for them. The writer is given
// every piece waiting at once, so a slow disk makes its writes larger, not
// more numerous, and falls behind only when it cannot keep up even so. Work
// queued with `post` runs in order with the pieces.
//
// Threads: push and post from any thread; they take a short lock and never
// wait for the writer.
template <typename Piece>
class WriterQueue : public std::enable_shared_from_this<WriterQueue<Piece>> {
 public:
  struct Entry {
    Piece piece;
    std::uint64_t frames = 0;
    // Frames lost to a full queue right before this piece.
    std::uint64_t framesDroppedBefore = 0;
  };
  // On the queue: the pieces waiting, in order, as one batch.
  using Writer = std::function<void(std::span<Entry> batch)>;

  // `frameRate` frames make a second of `bound`.
  static std::shared_ptr<WriterQueue> make(platform::SerialQueue queue, std::chrono::duration<double> bound,
                                           double frameRate, Writer writer) {
    const auto capacity = static_cast<std::uint64_t>(std::ceil(bound.count() * frameRate));
    return std::shared_ptr<WriterQueue>(new WriterQueue(std::move(queue), capacity, frameRate, std::move(writer)));
  }

  // Queues the piece, or drops it when it would take the audio waiting past
  // the bound (a piece larger than the bound still goes into an empty queue).
  void push(Piece piece, std::uint64_t frames) {
    std::lock_guard lock(mutex_);
    if (heldFrames_ > 0 && heldFrames_ + frames > capacity_) {
      droppedFrames_ += frames;
      return;
    }
    heldFrames_ += frames;
    enqueue(Item{Entry{std::move(piece), frames, std::exchange(droppedFrames_, 0)}, {}});
  }

  // Runs `work` on the queue after every piece pushed before it.
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    enqueue(Item{{}, std::move(work)});
  }

  // On the queue: the frames dropped since the last piece the writer got,
  // which no later piece will report.
  std::uint64_t takeDroppedFrames() {
    std::lock_guard lock(mutex_);
    return std::exchange(droppedFrames_, 0);
  }

  // How much audio waits to be written, the batch being written included.
  std::chrono::duration<double> heldTime() const {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double>(static_cast<double>(heldFrames_) / frameRate_);
  }

 private:
  // A piece, or work when `work` is set.
  struct Item {
    Entry entry;
    std::function<void()> work;
  };

  WriterQueue(platform::SerialQueue queue, std::uint64_t capacityFrames, double frameRate, Writer writer)
      : queue_(std::move(queue)), capacity_(capacityFrames), frameRate_(frameRate), writer_(std::move(writer)) {}

  // Lock held. One drain at a time runs on the queue and takes every item
  // that arrives meanwhile.
  void enqueue(Item item) {
    items_.push_back(std::move(item));
    if (draining_) return;
    draining_ = true;
    asio::post(queue_, [self = this->shared_from_this()] { self->drain(); });
  }

  // On the queue: the pieces up to the next work item go to the writer as
  // one batch, then that work runs. A piece counts against the bound until
  // it is written.
  void drain() {
    for (;;) {
      std::vector<Entry> batch;
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        while (!items_.empty() && !work) {
          auto item = std::move(items_.front());
          items_.pop_front();
          if (item.work) {
            work = std::move(item.work);
          } else {
            batch.push_back(std::move(item.entry));
          }
        }
        if (batch.empty() && !work) {
          draining_ = false;
          return;
        }
      }
      if (!batch.empty()) written(batch);
      if (work) work();
    }
  }

  void written(std::vector<Entry>& batch) {
    writer_(batch);
    std::uint64_t frames = 0;
    for (const auto& entry : batch) frames += entry.frames;
    std::lock_guard lock(mutex_);
    heldFrames_ -= frames;
  }

  platform::SerialQueue queue_;
  const std::uint64_t capacity_;
  const double frameRate_;
  Writer writer_;
  mutable std::mutex mutex_;
  std::deque<Item> items_;
  std::uint64_t heldFrames_ = 0;
  std::uint64_t droppedFrames_ = 0;
  bool draining_ = false;
};

}  // namespace tolvar
