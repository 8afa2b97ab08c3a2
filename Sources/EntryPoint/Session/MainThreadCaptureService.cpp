/*
 * Carries the driver's calls to the service by spawning them on the main executor and awaiting
 * their end, so results and exceptions come back to the awaiting coroutine. Posting alone is used
 * by abandonStart and the destructor, which do not wait. The main executor must therefore be
 * running, or an awaited call never finishes.
 */
#include "EntryPoint/Session/MainThreadCaptureService.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tolvar {

// Members initialize in declaration order, so service_ is filled before incidents() is read
// through it; the parameter is already null by then.
MainThreadCaptureService::MainThreadCaptureService(asio::any_io_executor mainExecutor,
                                                   std::unique_ptr<AudioCaptureService> service)
    : mainExecutor_(std::move(mainExecutor)), service_(std::move(service)), incidents_(service_->incidents()) {}

MainThreadCaptureService::~MainThreadCaptureService() {
  // A moved-from handle holds no service and posts nothing. Otherwise the posted handler owns the
  // service and destroys it on the main executor.
  if (service_) asio::post(mainExecutor_, [released = std::move(service_)] {});
}

asio::awaitable<MainThreadCaptureService> MainThreadCaptureService::create(asio::any_io_executor mainExecutor,
                                                                           CapturePlatform platform) {
  // Named, not written inside the co_await: g++ 12 destroys a lambda
  // temporary there twice, and this one owns the platform.
  auto construct = [platform = std::move(platform)]() -> asio::awaitable<std::unique_ptr<AudioCaptureService>> {
    co_return std::make_unique<AudioCaptureService>(platform);
  };
  // The executor is copied here because the handle below still needs it.
  auto service = co_await asio::co_spawn(mainExecutor, std::move(construct), asio::use_awaitable);
  co_return MainThreadCaptureService(std::move(mainExecutor), std::move(service));
}

asio::awaitable<void> MainThreadCaptureService::start(bool systemAudio, bool mic,
                                                      std::optional<std::string> systemPath,
                                                      std::optional<std::string> micPath,
                                                      std::optional<std::string> micDeviceUID) {
  co_await asio::co_spawn(mainExecutor_,
                          service_->start(systemAudio, mic, std::move(systemPath), std::move(micPath),
                                          std::move(micDeviceUID)),
                          asio::use_awaitable);
}

asio::awaitable<void> MainThreadCaptureService::stop() {
  co_await asio::co_spawn(mainExecutor_, service_->stop(), asio::use_awaitable);
}

void MainThreadCaptureService::abandonStart() {
  // The bare pointer relies on the destructor queuing the release later, on this same executor.
  asio::post(mainExecutor_, [service = service_.get()] { service->abandonStart(); });
}

asio::awaitable<void> MainThreadCaptureService::discardPartialStart() {
  co_await asio::co_spawn(mainExecutor_, service_->discardPartialStart(), asio::use_awaitable);
}

asio::awaitable<std::int64_t> MainThreadCaptureService::durationSec() {
  // Unlike stop(), the service's durationSec() is a plain call: written as an argument it would
  // run on the caller's thread, so a coroutine defers it.
  co_return co_await asio::co_spawn(
      mainExecutor_,
      [service = service_.get()]() -> asio::awaitable<std::int64_t> { co_return service->durationSec(); },
      asio::use_awaitable);
}

}  // namespace tolvar
