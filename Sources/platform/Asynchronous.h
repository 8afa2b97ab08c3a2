#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

namespace tolvar::platform {

// How every asynchronous platform operation reports back: called once, on any
// thread, with a null exception_ptr on success or the platform's error.
template <typename... Values>
using Completion = std::function<void(std::exception_ptr, Values...)>;

// A serial queue: work posted to it runs one item at a time, in order.
using SerialQueue = asio::strand<asio::any_io_executor>;

namespace detail {

// Holds the suspended caller until the platform calls back. Only the first
// call resumes it; the work guard keeps the caller's executor alive meanwhile.
template <typename Handler, typename Executor, typename... Values>
class CompletionState {
 public:
  CompletionState(Handler handler, const Executor& executor)
      : handler_(std::move(handler)), work_(asio::make_work_guard(executor)) {}

  void complete(std::exception_ptr error, Values... values) {
    if (done_.exchange(true)) return;
    asio::post(work_.get_executor(),
               [handler = std::move(handler_), error, ... values = std::move(values)]() mutable {
                 std::move(handler)(error, std::move(values)...);
               });
    work_.reset();
  }

 private:
  std::atomic<bool> done_{false};
  Handler handler_;
  asio::executor_work_guard<Executor> work_;
};

}  // namespace detail

// Turns "call this with a completion" into a suspension of the calling
// coroutine. It resumes exactly once, on the caller's own executor, and
// rethrows the error the completion carried. A completion that is never
// called leaves the caller suspended: there is no time limit.
// `initiate` is called at once with a Completion<Values...>.
// Capture by reference (or `this`) in a lambda written inside the co_await
// expression: g++ 12 destroys such a temporary twice, so a lambda owning a
// shared_ptr there corrupts its count. Hoist it into a named awaitable first
// when it must own something.
template <typename... Values, typename Initiate>
auto awaitCompletion(Initiate initiate) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Values...)>(
      [initiate = std::move(initiate)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        using State = detail::CompletionState<decltype(handler), decltype(executor), Values...>;
        auto state = std::make_shared<State>(std::move(handler), executor);
        initiate([state](std::exception_ptr error, Values... values) {
          state->complete(error, std::move(values)...);
        });
      },
      asio::use_awaitable);
}

}  // namespace tolvar::platform
