#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "DriftingDevice.h"
#include "platform/linux/timing/ClockRateEstimator.h"

namespace tolvar::linuxbackend::timing {
namespace {

using namespace std::chrono_literals;
using testing::DriftingDevice;

constexpr std::uint32_t kRate = 48000;
// "Within a few ppm": the estimate once settled, and how far it may move in a minute.
constexpr double kFewPpm = 3.0;

double constantly(double ppm, double) { return ppm; }

// Feeds the estimator `seconds` of the device, as a stream would; `report`
// says whether the server's latency figure is passed along. True when the
// estimator said some piece followed lost time.
template <typename Check>
bool play(ClockRateEstimator& estimator, DriftingDevice& device, double seconds, bool report, Check check) {
  const double until = device.seconds() + seconds;
  bool lostTime = false;
  while (device.seconds() < until) {
    const DriftingDevice::Piece piece = device.next();
    lostTime |= estimator.add(piece.frames, piece.arrival, report ? piece.delay : DriftingDevice::Clock::duration{});
    check(piece);
  }
  return lostTime;
}

bool play(ClockRateEstimator& estimator, DriftingDevice& device, double seconds, bool report = false) {
  return play(estimator, device, seconds, report, [](const DriftingDevice::Piece&) {});
}

// When the estimate first said it had settled, in seconds of the device.
std::optional<double> settle(ClockRateEstimator& estimator, DriftingDevice& device, double within, bool report) {
  std::optional<double> settledAt;
  play(estimator, device, within, report, [&](const DriftingDevice::Piece& piece) {
    if (estimator.settled() && !settledAt) settledAt = piece.endSeconds;
  });
  return settledAt;
}

TEST(ClockRateEstimatorTest, SettlesWithinAMinuteOnTheDevicesRealRateAndThenHoldsStill) {
  // How close it gets depends on how much the arrivals jitter.
  const struct {
    const char* name;
    double driftPpm;
    std::chrono::microseconds maxDelay;
    bool latencyReported;
    double withinPpm;
  } cases[] = {
      {"fast device", 500, 1000us, false, kFewPpm},
      {"slow device", -500, 1000us, false, kFewPpm},
      {"a typical USB headset", 37, 1000us, false, kFewPpm},
      {"on the clock", 0, 1000us, false, kFewPpm},
      {"a busy machine: 2 ms of scheduling jitter", 500, 2000us, false, 2 * kFewPpm},
      {"40 ms transport delays the server reports", -500, 40000us, true, kFewPpm},
  };
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriftingDevice device(kRate, [&](double t) { return constantly(c.driftPpm, t); }, seed++, c.maxDelay);
    ClockRateEstimator estimator(kRate);
    const std::optional<double> settledAt = settle(estimator, device, 60, c.latencyReported);
    ASSERT_TRUE(settledAt.has_value());
    EXPECT_NEAR(estimator.driftPpm(), c.driftPpm, c.withinPpm) << "when it settled at " << *settledAt << " s";
    EXPECT_NEAR(estimator.rate(), kRate * (1 + c.driftPpm * 1e-6), kRate * c.withinPpm * 1e-6);
    // The fitted time of the last frame is as good as the arrivals are on average.
    const double smoothedError =
        std::chrono::duration<double>(estimator.smoothedTime() - device.at(device.seconds())).count();
    EXPECT_LT(std::abs(smoothedError), c.latencyReported ? 0.0005 : 0.002);
    for (int minute = 0; minute < 5; ++minute) {
      const double before = estimator.driftPpm();
      EXPECT_FALSE(play(estimator, device, 60, c.latencyReported)) << "late pieces are not lost time";
      EXPECT_NEAR(estimator.driftPpm(), before, c.withinPpm) << "minute " << minute;
      EXPECT_NEAR(estimator.driftPpm(), c.driftPpm, c.withinPpm) << "minute " << minute;
      EXPECT_TRUE(estimator.settled());
    }
  }
}

TEST(ClockRateEstimatorTest, UsesTheNominalRateUntilItHasMeasuredAndIsNotSettledEarly) {
  DriftingDevice device(kRate, [](double t) { return constantly(500, t); }, 7);
  ClockRateEstimator estimator(kRate);
  EXPECT_EQ(estimator.rate(), kRate);
  play(estimator, device, 1);
  EXPECT_EQ(estimator.rate(), kRate);
  EXPECT_FALSE(estimator.settled());
  play(estimator, device, 8);
  EXPECT_FALSE(estimator.settled()) << "after 9 s the estimate cannot be within a few ppm";
  EXPECT_NEAR(estimator.driftPpm(), 500, 100) << "but it is on its way";
}

TEST(ClockRateEstimatorTest, FollowsAClockThatWarmsUpSlowly) {
  // 20 ppm over ten minutes, as a crystal drifts while its device warms up;
  // the estimate lags such a change by about two minutes' worth of it.
  const auto warming = [](double t) { return 100 + 20 * std::min(t, 600.0) / 600; };
  DriftingDevice device(kRate, warming, 11);
  ClockRateEstimator estimator(kRate);
  play(estimator, device, 60);
  ASSERT_TRUE(estimator.settled());
  play(estimator, device, 600, false, [&](const DriftingDevice::Piece&) {
    ASSERT_NEAR(estimator.driftPpm(), device.driftPpm(), 2 * kFewPpm) << "at " << device.seconds() << " s";
  });
  play(estimator, device, 240);
  EXPECT_NEAR(estimator.driftPpm(), device.driftPpm(), kFewPpm) << "once the clock holds still again";
}

TEST(ClockRateEstimatorTest, LostTimeIsNeverTakenForDrift) {
  const struct {
    const char* name;
    double holeSeconds;
    bool told;
  } cases[] = {
      {"a 3 s stall the stream reports", 3, true},
      {"a 3 s stall nobody reports", 3, false},
      {"a 100 ms overflow nobody reports", 0.1, false},
      {"a 40 ms overflow nobody reports", 0.04, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriftingDevice device(kRate, [](double t) { return constantly(-500, t); }, 13);
    ClockRateEstimator estimator(kRate);
    play(estimator, device, 90);
    ASSERT_TRUE(estimator.settled());
    device.pause(c.holeSeconds);
    if (c.told) estimator.markBreak();
    const bool lostTime = play(estimator, device, 120, false, [&](const DriftingDevice::Piece&) {
      ASSERT_NEAR(estimator.driftPpm(), -500, kFewPpm) << "at " << device.seconds() << " s";
    });
    EXPECT_EQ(lostTime, !c.told) << "a hole nobody reported is pointed out";
    EXPECT_TRUE(estimator.settled()) << "the same device stays settled";
    const double smoothedError =
        std::chrono::duration<double>(estimator.smoothedTime() - device.at(device.seconds())).count();
    EXPECT_LT(std::abs(smoothedError), 0.002) << "the fitted time follows the stream past the hole";
  }
}

TEST(ClockRateEstimatorTest, AfterAResetANewDeviceIsLearntAfreshAcrossTheGap) {
  DriftingDevice first(kRate, [](double t) { return constantly(500, t); }, 17);
  ClockRateEstimator estimator(kRate);
  play(estimator, first, 90);
  ASSERT_TRUE(estimator.settled());

  estimator.reset();
  EXPECT_FALSE(estimator.settled());
  EXPECT_EQ(estimator.rate(), kRate);
  // The fallback device starts 4 s later on the same clock and runs slow.
  DriftingDevice second(kRate, [](double t) { return constantly(-300, t); }, 19);
  second.pause(first.seconds() + 4);
  const std::optional<double> settledAt = settle(estimator, second, 60, false);
  ASSERT_TRUE(settledAt.has_value());
  EXPECT_NEAR(estimator.driftPpm(), -300, kFewPpm);
}

}  // namespace
}  // namespace tolvar::linuxbackend::timing
