#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/Asynchronous.h"

namespace tolvar {

// Platform calls that block (connecting to the sound server, asking it for
// devices and formats, an engine's start and stop) run on the background
// executor, so the main thread never waits on them.

// Runs `work` on `background`, then calls `done` there with what it returned
// or threw (`done` takes no value for work that returns nothing). The spent
// work, with everything it owns, is posted to `home` to be let go there
// before `done` is called: what the main thread shares with background work,
// it releases itself, even when it has stopped waiting for that work.
template <typename... Values, typename Work>
void runInBackground(const asio::any_io_executor& background, const asio::any_io_executor& home, Work work,
                     std::type_identity_t<platform::Completion<Values...>> done) {
  static_assert(sizeof...(Values) <= 1, "work returns one value or none");
  asio::post(background, [home, work = std::move(work), done = std::move(done)]() mutable {
    std::exception_ptr error;
    std::tuple<Values...> result;
    try {
      if constexpr (sizeof...(Values) == 0) {
        work();
      } else {
        std::get<0>(result) = work();
      }
    } catch (...) {
      error = std::current_exception();
    }
    asio::post(home, [spent = std::move(work)] {});
    std::apply([&](Values&... values) { done(error, std::move(values)...); }, result);
  });
}

// Suspends the calling coroutine while `work` runs on `background`; resumes
// it on its own executor with what the work returned, or rethrows what it
// threw. Hoist the call into a named awaitable before co_await when `work`
// owns something (see awaitCompletion).
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> inBackground(asio::any_io_executor background, Work work) {
  using Result = std::invoke_result_t<Work&>;
  const auto home = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<Result>) {
    co_await platform::awaitCompletion<>([&](platform::Completion<> done) {
      runInBackground(background, home, std::move(work), std::move(done));
    });
  } else {
    co_return co_await platform::awaitCompletion<Result>([&](platform::Completion<Result> done) {
      runInBackground<Result>(background, home, std::move(work), std::move(done));
    });
  }
}

}  // namespace tolvar
