#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include "platform/Asynchronous.h"

namespace tolvar::linuxbackend {

// The Linux backend's own threads, owned by whoever composes the backend
// (main, or a test) and joined before it returns, so no work outlives what
// it uses: a pool for work that waits (connecting, a stream's start and stop,
// finishing a file, device queries), and one thread for the tracks'
// processing, which never waits, so a blocked start or stop cannot hold up
// the audio.
class BackendExecutors {
 public:
  BackendExecutors() = default;
  // Joins: the work queued so far runs to its end first.
  ~BackendExecutors();
  BackendExecutors(const BackendExecutors&) = delete;
  BackendExecutors& operator=(const BackendExecutors&) = delete;

  asio::any_io_executor blocking() { return blocking_.get_executor(); }
  // The tracks' processing: one thread, so the work of each runs in order.
  asio::thread_pool::executor_type processing() { return processing_.get_executor(); }

 private:
  // A start, the stop that abandons it, a file being finished and a device
  // query may all wait at once.
  static constexpr std::size_t kBlockingThreads = 4;

  asio::thread_pool blocking_{kBlockingThreads};
  asio::thread_pool processing_{1};
};

}  // namespace tolvar::linuxbackend
