#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace tolvar::fakes {

// The threads of a capture test: the calling thread stands for the main
// thread (an io_context the test serves itself), and two background threads
// carry the writers' queues, so that one writer held up by a test leaves a
// thread for the stream's deliveries, as in a session. Waits are for conditions, with a generous
// limit that only a hung test reaches. Declare it before everything that
// holds a recorder: the recorders' queues must not outlive their thread pool.
class TestLoop {
 public:
  static constexpr std::chrono::seconds kPatience{20};

  asio::io_context& main() { return main_; }
  asio::any_io_executor background() { return background_.get_executor(); }

  // Starts `task` on the main thread without waiting for it.
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(main_, std::move(task), asio::use_future);
  }

  // Runs `task` on the main thread until it ends; rethrows its error.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto result = spawn(std::move(task));
    serveUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return result.get();
  }

  // Serves the main thread until `condition` holds; throws when it never does.
  void serveUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("condition not reached in time");
      main_.restart();
      // Nothing queued here: the condition waits on another thread.
      if (main_.run_one_for(std::chrono::milliseconds(10)) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  // Waits until the background thread has run out of work and ends it. A
  // fixture calls this before the fakes that background work touches go.
  void joinBackground() { background_.join(); }

 private:
  asio::io_context main_;
  asio::thread_pool background_{2};
};

}  // namespace tolvar::fakes
