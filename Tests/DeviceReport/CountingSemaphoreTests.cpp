/*
 * Exercises `CountingSemaphore` against the steady clock: signals add up, a successful wait takes
 * one of them, and a wait that finds none returns false once its deadline has come. The last two
 * tests signal from a second thread, first during a wait and then after one gave up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/Clock.h"

namespace tolvar::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CountingSemaphoreTest, ASignalGivenBeforeTheWaitIsTakenAtOnce) {
  CountingSemaphore semaphore;
  semaphore.signal();

  // The hour is only an upper bound: a signal is already there, so the wait ends at once unless
  // that signal was lost.
  EXPECT_TRUE(semaphore.waitUntil(Clock::now() + 1h));
  EXPECT_FALSE(semaphore.waitUntil(Clock::now())) << "one signal is taken once";
}

TEST(CountingSemaphoreTest, EachSignalIsCounted) {
  CountingSemaphore semaphore;
  for (int i = 0; i < 3; ++i) semaphore.signal();

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(semaphore.waitUntil(Clock::now() + 1h)) << i;
  EXPECT_FALSE(semaphore.waitUntil(Clock::now()));
}

TEST(CountingSemaphoreTest, GivesUpNoEarlierThanTheDeadline) {
  CountingSemaphore semaphore;
  const auto deadline = Clock::now() + 100ms;

  EXPECT_FALSE(semaphore.waitUntil(deadline));
  EXPECT_GE(Clock::now(), deadline);
}

TEST(CountingSemaphoreTest, ASignalFromAnotherThreadWakesTheWaiter) {
  CountingSemaphore semaphore;
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    semaphore.signal();
  });

  EXPECT_TRUE(semaphore.waitUntil(Clock::now() + 1h));
  signaller.join();
}

TEST(CountingSemaphoreTest, ASignalAfterTheWaitGaveUpIsKeptForTheNextWait) {
  auto semaphore = std::make_shared<CountingSemaphore>();
  ASSERT_FALSE(semaphore->waitUntil(Clock::now() + 10ms));

  // The thread's copy of the pointer shares ownership, so the semaphore lives at least until the
  // signal is done.
  std::thread late([semaphore] { semaphore->signal(); });
  late.join();

  EXPECT_TRUE(semaphore->waitUntil(Clock::now() + 1h));
}

}  // namespace
}  // namespace tolvar::platform
