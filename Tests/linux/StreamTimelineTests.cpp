/*
 * Feeds StreamTimeline chunk lengths with made-up capture times and checks the frame each chunk is
 * placed at. Chunks normally follow one another by count; the clock decides for the first chunk,
 * after a break, or when the count lags too far. No real time passes, since each instant is an
 * offset from kOrigin.
 */
#include <gtest/gtest.h>

#include "platform/linux/timing/StreamTimeline.h"

namespace tolvar::linuxbackend::timing {
namespace {

using namespace std::chrono_literals;
using Clock = StreamTimeline::Clock;

constexpr std::uint32_t kRate = 1000;  // one frame a millisecond keeps the numbers readable
const Clock::time_point kOrigin{};

TEST(StreamTimelineTest, TheFirstChunkIsPlacedByTheClockAndLaterOnesFollowItFrameByFrame) {
  StreamTimeline timeline(kRate, kOrigin);
  // This chunk covers frames 250 to 349, so the next starts at 350 although its capture time says
  // 360.
  EXPECT_EQ(timeline.place(100, kOrigin + 250ms), 250);
  // Capture times jitter with the server's latency estimate; the count does not.
  EXPECT_EQ(timeline.place(100, kOrigin + 360ms), 350);
  EXPECT_EQ(timeline.place(100, kOrigin + 430ms), 450);
}

TEST(StreamTimelineTest, AfterABreakTheLostTimeStaysAGapAndTheTimelineNeverGoesBack) {
  const struct {
    const char* name;
    Clock::time_point capturedAfterBreak;
    std::int64_t placedAt;
  } cases[] = {
      {"audio was lost: placed by the clock", kOrigin + 900ms, 900},
      {"clock says earlier than written: placed after what was written", kOrigin + 100ms, 200},
  };
  for (const auto& [name, capturedAt, placedAt] : cases) {
    StreamTimeline timeline(kRate, kOrigin);
    // Frames 0 to 199 are taken. After the break the later of clock and end wins: 900 against 200
    // gives 900, 100 against 200 gives 200.
    timeline.place(200, kOrigin);
    timeline.markBreak();
    EXPECT_EQ(timeline.place(50, capturedAt), placedAt) << name;
    EXPECT_EQ(timeline.place(50, capturedAt), placedAt + 50) << name << ": counting again";
  }
}

TEST(StreamTimelineTest, FallingFarBehindTheClockCountsAsABreakEvenUnreported) {
  StreamTimeline timeline(kRate, kOrigin);
  timeline.place(100, kOrigin);
  const auto lagAllowed = std::chrono::duration_cast<std::chrono::milliseconds>(StreamTimeline::kMaxLag).count();
  // A lag of exactly kMaxLag is still counted through, which moves the end to 200. The next chunk
  // is 100 ms and 1 ms beyond the allowance, so the clock places it.
  EXPECT_EQ(timeline.place(100, kOrigin + 100ms + StreamTimeline::kMaxLag), 100) << "within the allowed lag";
  EXPECT_EQ(timeline.place(100, kOrigin + 300ms + StreamTimeline::kMaxLag + 1ms), 300 + lagAllowed + 1);
}

TEST(StreamTimelineTest, LagIsTheSilenceOwedUpToNow) {
  StreamTimeline timeline(kRate, kOrigin);
  EXPECT_EQ(timeline.lag(kOrigin + 300ms), 300);
  timeline.place(300, kOrigin);
  EXPECT_EQ(timeline.lag(kOrigin + 1s), 700);
  // The clock stands 200 frames before the end, and the result is held at 0 instead of going
  // negative.
  EXPECT_EQ(timeline.lag(kOrigin + 100ms), 0) << "ahead of the clock owes nothing";
}

TEST(StreamTimelineTest, AStopWaitsForAudioUpToItUnlessTheDrainedSourceIsShortByLittle) {
  const auto shortfall = StreamTimeline::kStopShortfall;
  const struct {
    const char* name;
    Clock::duration written;
    bool sourceDrained;
    bool reached;
  } cases[] = {
      {"audio up to the stop", 1s, false, true},
      {"past the stop", 2s, false, true},
      {"short, more may come", 1s - 1ms, false, false},
      {"drained, short within the estimate's error", 1s - shortfall, true, true},
      {"drained, but short by more: audio is late", 1s - shortfall - 1ms, true, false},
  };
  for (const auto& [name, written, sourceDrained, reached] : cases) {
    StreamTimeline timeline(kRate, kOrigin);
    // At one frame a millisecond, the duration in milliseconds is also the number of frames.
    timeline.place(std::chrono::duration_cast<std::chrono::milliseconds>(written).count(), kOrigin);
    EXPECT_EQ(timeline.reaches(kOrigin + 1s, sourceDrained), reached) << name;
  }
}

}  // namespace
}  // namespace tolvar::linuxbackend::timing
