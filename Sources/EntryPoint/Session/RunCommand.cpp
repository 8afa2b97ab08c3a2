#include "EntryPoint/Session/RunCommand.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <exception>
#include <thread>
#include <variant>

#include "EntryPoint/CommandLine/CommandLineParser.h"
#include "EntryPoint/CommandLine/OutcomeReporter.h"
#include "EntryPoint/Session/SessionDriver.h"

namespace tolvar {

namespace {

// The writers' queues, the warnings' queue and the microphone's calls to the
// sound server (selection, start and stop follow one another; a stop that
// cuts a start short returns at once) may each hold a thread while they wait
// for the disk or the sound server; one more is always left for the system
// stream's deliveries, which never wait.
constexpr std::size_t kBackgroundThreads = 4;

// A warning of the capture engine: one line on standard error, at once.
void printWarning(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

int runSession(const AudioCapture& command, SessionPlatform platform) {
  asio::io_context mainContext;
  asio::thread_pool background(kBackgroundThreads);
  platform.capture.background = background.get_executor();
  platform.capture.printWarning = printWarning;
  SessionDriver driver(mainContext.get_executor(), std::move(platform));

  // The main context keeps serving until the driver is done; the service's
  // release, posted by the driver before it ends, runs before that.
  auto mainWork = asio::make_work_guard(mainContext);
  std::exception_ptr failure;
  asio::io_context driverContext;
  asio::co_spawn(driverContext, driver.run(command), [&](std::exception_ptr error) {
    failure = error;
    asio::post(mainContext, [&mainWork] { mainWork.reset(); });
  });
  std::thread driverThread([&driverContext] { driverContext.run(); });
  mainContext.run();
  driverThread.join();
  background.join();
  return failure ? reportRunError(failure) : 0;
}

}  // namespace

int runCommand(const std::vector<std::string>& arguments, const CommandLineEnvironment& environment,
               SessionPlatform platform) {
  auto outcome = parseCommandLine(arguments, environment);
  if (const auto* text = std::get_if<BuiltInText>(&outcome)) return reportBuiltInText(*text);
  if (const auto* error = std::get_if<CommandLineError>(&outcome)) return reportCommandLineError(*error);
  return runSession(std::get<AudioCapture>(outcome), std::move(platform));
}

}  // namespace tolvar
