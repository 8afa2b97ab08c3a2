#include "platform/linux/BackgroundThread.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace tolvar::linuxbackend {

namespace {

// A start, the stop that abandons it, a file being finished and a device
// query may all wait at once.
constexpr std::size_t kThreads = 4;

}  // namespace

void runOnBackgroundThread(std::function<void()> work) {
  static asio::thread_pool pool(kThreads);
  asio::post(pool, std::move(work));
}

platform::SerialQueue newProcessingQueue() {
  static asio::thread_pool processing(1);
  return asio::make_strand(asio::any_io_executor(processing.get_executor()));
}

}  // namespace tolvar::linuxbackend
