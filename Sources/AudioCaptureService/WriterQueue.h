#pragma once

#include <asio/post.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/Asynchronous.h"

namespace tolvar {

// Hands pieces of audio from a capture thread to the writer of one file,
// which runs on a serial queue of its own. At most `capacity` frames wait in
// between: a piece that finds the queue full is dropped, and the writer is
// told how many frames it lost before the next piece it gets, so it can stand
// silence in for them. Work queued with `post` runs in order with the pieces.
//
// Threads: push and post from any thread, the sound server's included: they
// only copy a pointer under a short lock and never wait for the writer.
template <typename Piece>
class WriterQueue : public std::enable_shared_from_this<WriterQueue<Piece>> {
 public:
  // On the queue, once a piece, in order; `framesDroppedBefore` were lost
  // right before it.
  using Writer = std::function<void(Piece& piece, std::uint64_t framesDroppedBefore)>;

  static std::shared_ptr<WriterQueue> make(platform::SerialQueue queue, std::uint64_t capacityFrames, Writer writer) {
    return std::shared_ptr<WriterQueue>(new WriterQueue(std::move(queue), capacityFrames, std::move(writer)));
  }

  // Queues the piece, or drops it when the queue already holds `capacity`
  // frames (a piece larger than that still goes into an empty queue).
  void push(Piece piece, std::uint64_t frames) {
    std::lock_guard lock(mutex_);
    if (heldFrames_ > 0 && heldFrames_ + frames > capacity_) {
      droppedFrames_ += frames;
      return;
    }
    heldFrames_ += frames;
    enqueue(Item{std::move(piece), frames, std::exchange(droppedFrames_, 0), {}});
  }

  // Runs `work` on the queue after every piece pushed before it.
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    enqueue(Item{std::nullopt, 0, 0, std::move(work)});
  }

  // On the queue: the frames dropped since the last piece the writer got,
  // which no later piece will report.
  std::uint64_t takeDroppedFrames() {
    std::lock_guard lock(mutex_);
    return std::exchange(droppedFrames_, 0);
  }

 private:
  struct Item {
    std::optional<Piece> piece;
    std::uint64_t frames;
    std::uint64_t droppedBefore;
    std::function<void()> work;
  };

  WriterQueue(platform::SerialQueue queue, std::uint64_t capacityFrames, Writer writer)
      : queue_(std::move(queue)), capacity_(capacityFrames), writer_(std::move(writer)) {}

  // Lock held. One drain at a time runs on the queue and takes every item
  // that arrives meanwhile.
  void enqueue(Item item) {
    items_.push_back(std::move(item));
    if (draining_) return;
    draining_ = true;
    asio::post(queue_, [self = this->shared_from_this()] { self->drain(); });
  }

  // On the queue. A piece counts against the capacity until it is written.
  void drain() {
    for (;;) {
      Item item;
      {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
          draining_ = false;
          return;
        }
        item = std::move(items_.front());
        items_.pop_front();
      }
      if (item.work) {
        item.work();
        continue;
      }
      writer_(*item.piece, item.droppedBefore);
      std::lock_guard lock(mutex_);
      heldFrames_ -= item.frames;
    }
  }

  platform::SerialQueue queue_;
  const std::uint64_t capacity_;
  Writer writer_;
  std::mutex mutex_;
  std::deque<Item> items_;
  std::uint64_t heldFrames_ = 0;
  std::uint64_t droppedFrames_ = 0;
  bool draining_ = false;
};

}  // namespace tolvar
