#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "DriftingDevice.h"
#include "platform/linux/timing/DriftCorrector.h"
#include "platform/linux/timing/MeasuredTimeline.h"
#include "platform/linux/timing/PcmSamples.h"
#include "platform/linux/timing/RecordingMoments.h"

namespace tolvar::linuxbackend::timing {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using testing::DriftingDevice;

constexpr std::uint32_t kRate = 48000;
constexpr double kTone = 1000;
constexpr double kTwentyMs = 0.020;

// What a stream does with each piece: place it on the measured timeline by
// its arrival (`late` after the piece's own) and resample it towards that
// place; an announced loss (an overflow) breaks the timeline first, and a
// pause (a suspended source) adds its silence.
class CorrectedRecording {
 public:
  using Clock = DriftingDevice::Clock;

  explicit CorrectedRecording(Clock::time_point start,
                              MeasuredTimeline::Timing timing = MeasuredTimeline::Timing::asCaptured)
      : start_(start), timeline_(kRate, start, timing), corrector_(SampleFormat::float32, 1, kRate) {}

  void record(DriftingDevice::Piece piece, Clock::duration late = Clock::duration::zero()) {
    piece.arrival += late;
    lastArrival_ = piece.arrival;
    const auto startedAt = piece.arrival - lengthOf(piece.frames, kRate);
    const auto placement = timeline_.place(piece.frames, piece.arrival, startedAt);
    if (const auto ppm = timeline_.newlySettledDriftPpm()) told_.push_back({seconds(), *ppm});
    std::vector<float> samples = testing::captureTone(piece, 1, kTone);
    std::vector<std::byte> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    append(corrector_.audio(bytes, placement.deviceRate, placement.targetEnd, placement.afterGap, placement.start));
  }
  void lose() { timeline_.markBreak(); }
  void pause(double seconds) {
    append(corrector_.silenceUntil(
        timeline_.pause(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)))));
  }
  // The stop, as the last piece arrives.
  const std::vector<float>& finish() {
    append(corrector_.finish(timeline_.timeline().framesUntil(lastArrival_) + timeline_.timeline().end()));
    return output_;
  }
  double seconds() const { return std::chrono::duration<double>(lastArrival_ - start_).count(); }
  // Each drift the timeline told for the log, and when.
  struct Told {
    double at;
    double ppm;
  };
  const std::vector<Told>& told() const { return told_; }

 private:
  void append(const CorrectedAudio& audio) {
    ASSERT_EQ(audio.position, static_cast<std::int64_t>(output_.size())) << "the output is contiguous";
    const auto samples = pcmToFloat(SampleFormat::float32, audio.bytes);
    output_.insert(output_.end(), samples.begin(), samples.end());
  }

  Clock::time_point start_;
  MeasuredTimeline timeline_;
  DriftCorrector corrector_;
  std::vector<float> output_;
  Clock::time_point lastArrival_;
  std::vector<Told> told_;
};

// An output whose crystal runs `ppm` off, as its monitor hands its audio on:
// the sink renders blocks ahead into a buffer whenever the device has played
// enough to make room, and each block arrives as it is rendered, most a few
// milliseconds late, every tenth 30 ms late. What the sink rendered before
// the stream started, half a second, comes at once in small pieces.
class RenderingOutput {
 public:
  static constexpr std::int64_t kBlock = 2048;
  static constexpr std::int64_t kBuffer = 4096;
  static constexpr double kStreamStart = 0.5;

  RenderingOutput(double ppm, std::uint32_t seed) : rate_(kRate * (1 + ppm * 1e-6)), random_(seed) {}

  DriftingDevice::Piece next() {
    const bool catchingUp = static_cast<double>(frames_ + kBlock - kBuffer) / rate_ < kStreamStart;
    const std::int64_t frames = catchingUp ? 256 : kBlock;
    DriftingDevice::Piece piece{};
    piece.firstFrame = frames_;
    piece.frames = frames;
    piece.startSeconds = static_cast<double>(frames_) / rate_;
    frames_ += frames;
    piece.endSeconds = static_cast<double>(frames_) / rate_;
    const double renderedAt = std::max(kStreamStart, static_cast<double>(frames_ - kBuffer) / rate_);
    const double late = std::uniform_real_distribution<double>(0, 0.003)(random_) + (++blocks_ % 10 == 0 ? 0.030 : 0);
    piece.arrival = at(renderedAt + late + paused_);
    piece.captured = piece.arrival;
    return piece;
  }
  // The sink is suspended for `seconds`: it renders nothing meanwhile.
  void pause(double seconds) { paused_ += seconds; }
  double seconds() const { return static_cast<double>(frames_) / rate_; }
  DriftingDevice::Clock::time_point start() const { return DriftingDevice::Clock::time_point{} + std::chrono::hours(1); }

 private:
  DriftingDevice::Clock::time_point at(double seconds) const {
    return start() + std::chrono::duration_cast<DriftingDevice::Clock::duration>(std::chrono::duration<double>(seconds));
  }

  double rate_;
  std::mt19937 random_;
  std::int64_t frames_ = 0;
  int blocks_ = 0;
  double paused_ = 0;
};

// Seconds of wall time between two frames of the output, counted in cycles of
// a tone that holds in wall time, less the output's own time between them.
double timeError(const std::vector<float>& samples, double from, double to) {
  std::vector<double> crossings;
  for (auto i = static_cast<std::size_t>(from * kRate); i < static_cast<std::size_t>(to * kRate); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) crossings.push_back(static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]));
  }
  if (crossings.size() < 2) return to - from;
  const double own = (crossings.back() - crossings.front()) / kRate;
  return own - static_cast<double>(crossings.size() - 1) / kTone;
}

// The longest run of digital silence from `from` seconds on, in seconds.
double longestSilence(const std::vector<float>& samples, double from = 0) {
  std::size_t longest = 0, run = 0;
  for (auto i = static_cast<std::size_t>(from * kRate); i < samples.size(); ++i) {
    run = samples[i] == 0.0f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return static_cast<double>(longest) / kRate;
}

TEST(DriftCorrectionPathTest, ADriftingDeviceKeepsWallTimeAndLostTimeStaysSilenceOfItsOwnLength) {
  constexpr double kLost = 2.0;
  for (const double ppm : {500.0, -500.0, 37.0}) {
    DriftingDevice device(kRate, [ppm](double) { return ppm; }, 7, 5ms);
    CorrectedRecording recording(device.start());
    while (device.seconds() < 90) recording.record(device.next());
    device.pause(kLost);
    recording.lose();
    while (device.seconds() < 180) recording.record(device.next());
    const auto& output = recording.finish();

    // Within what the resampler's steering may have run ahead of its target.
    EXPECT_NEAR(static_cast<double>(output.size()) / kRate, recording.seconds(), 0.002) << ppm << " ppm: ends at the stop";
    // Uncorrected, 500 ppm would be 35-40 ms off over these spans.
    EXPECT_NEAR(timeError(output, 10, 88), 0.0, kTwentyMs) << ppm << " ppm, before the loss";
    EXPECT_NEAR(timeError(output, 100, 178), 0.0, kTwentyMs) << ppm << " ppm, after it";
    EXPECT_NEAR(longestSilence(output), kLost, kTwentyMs) << ppm << " ppm: the gap is neither squeezed nor stretched";
    // Lost time on the same device is not a new device: the drift is told once.
    ASSERT_EQ(recording.told().size(), 1u) << ppm << " ppm";
    EXPECT_LT(recording.told()[0].at, 60) << ppm << " ppm: told within a minute";
    EXPECT_NEAR(recording.told()[0].ppm, ppm, 5) << ppm << " ppm";
  }
}

TEST(DriftCorrectionPathTest, AnOutputThatHandsItsAudioOnInLateBurstsKeepsWallTimeWithoutFalseGaps) {
  for (const double ppm : {500.0, -500.0, 37.0}) {
    RenderingOutput output(ppm, 11);
    CorrectedRecording recording(output.start(), MeasuredTimeline::Timing::inBursts);
    while (output.seconds() < 120) recording.record(output.next());
    const auto& samples = recording.finish();

    // Uncorrected, 500 ppm would be 55 ms off over this span.
    EXPECT_NEAR(timeError(samples, 2, 118), 0.0, kTwentyMs) << ppm << " ppm";
    // Before the stream's start the recording is silent.
    EXPECT_LT(longestSilence(samples, RenderingOutput::kStreamStart + 0.01), 0.005) << ppm << " ppm: late bursts are not lost time";
    ASSERT_EQ(recording.told().size(), 1u) << ppm << " ppm";
    EXPECT_NEAR(recording.told()[0].ppm, ppm, 5) << ppm << " ppm";
  }
}

// A device whose source the server suspends for a while, and whose pieces
// come later after the resume than before (a monitor's come up to a block
// later once its sink renders again): the pause is silence of its own
// length wherever the late arrivals would place what follows, and the
// audio on either side keeps wall time.
template <typename Device>
void recordAcrossAPause(Device device, MeasuredTimeline::Timing timing, std::chrono::milliseconds late) {
  constexpr double kPaused = 2.0;
  CorrectedRecording recording(device.start(), timing);
  while (device.seconds() < 60) recording.record(device.next());
  device.pause(kPaused);
  recording.pause(kPaused);
  while (device.seconds() < 180) recording.record(device.next(), late);
  const auto& output = recording.finish();

  EXPECT_NEAR(longestSilence(output, 1), kPaused, 0.005) << late.count() << " ms late: neither stretched nor squeezed";
  EXPECT_NEAR(timeError(output, 2, 58), 0.0, kTwentyMs) << late.count() << " ms late, before the pause";
  // Steered towards a wrong place, the resampler would be 30 ms off by now.
  EXPECT_NEAR(timeError(output, 64, 180), 0.0, kTwentyMs) << late.count() << " ms late, after it";
  EXPECT_EQ(recording.told().size(), 1u) << late.count() << " ms late: the same device, told once";
}

TEST(DriftCorrectionPathTest, APauseIsSilenceOfItsOwnLengthHoweverLateThePiecesAfterItCome) {
  for (const auto late : {0ms, 200ms, 400ms}) {
    recordAcrossAPause(DriftingDevice(kRate, [](double) { return 300.0; }, 7, 5ms),
                       MeasuredTimeline::Timing::asCaptured, late);
    recordAcrossAPause(RenderingOutput(-300, 11), MeasuredTimeline::Timing::inBursts, late);
  }
}

TEST(RecordingMomentsTest, TheSecondTrackTakesTheFirstTracksMomentWhenItComesSoonAfter) {
  using Track = RecordingMoments::Track;
  const RecordingMoments::Clock::time_point t0{1h};
  const struct {
    const char* name;
    Track first;
    Track second;
    std::chrono::milliseconds later;
    bool shared;
  } cases[] = {
      {"system, then microphone soon after", Track::system, Track::microphone, 300ms, true},
      {"microphone, then system soon after", Track::microphone, Track::system, 1900ms, true},
      {"too long after: a moment of its own", Track::system, Track::microphone, 2500ms, false},
      {"the same track again: a new recording's", Track::system, Track::system, 100ms, false},
  };
  for (const auto& [name, first, second, later, shared] : cases) {
    RecordingMoments moments;
    EXPECT_EQ(moments.start(first, t0), t0) << name;
    EXPECT_EQ(moments.start(second, t0 + later), shared ? t0 : t0 + later) << name;
    EXPECT_EQ(moments.stop(first, t0 + 10s), t0 + 10s) << name << ": stops are shared apart from starts";
    // Until it stops, the second track knows the moment it will take.
    const auto taken = shared ? std::optional(t0 + 10s) : std::nullopt;
    EXPECT_EQ(moments.stopProposedTo(second, t0 + 10s + later), taken) << name;
    EXPECT_EQ(moments.stopProposedTo(second, t0 + 10s + later), taken) << name << ": asking takes nothing";
    EXPECT_EQ(moments.stop(second, t0 + 10s + later), taken.value_or(t0 + 10s + later)) << name;
  }
}

TEST(RecordingMomentsTest, AMomentIsTakenOnce) {
  using Track = RecordingMoments::Track;
  const RecordingMoments::Clock::time_point t0{1h};
  RecordingMoments moments;
  moments.stop(Track::system, t0);
  EXPECT_EQ(moments.stop(Track::microphone, t0 + 50ms), t0);
  EXPECT_EQ(moments.stop(Track::system, t0 + 80ms), t0 + 80ms) << "the next recording's stop";
}

TEST(RecordingMomentsTest, AStopBeforeAStartWasAnEarlierRecordingsAndIsNeitherOfferedNorTaken) {
  using Track = RecordingMoments::Track;
  const RecordingMoments::Clock::time_point t0{1h};
  RecordingMoments moments;
  moments.stop(Track::system, t0);
  moments.start(Track::microphone, t0 + 100ms);
  EXPECT_EQ(moments.stopProposedTo(Track::microphone, t0 + 200ms), std::nullopt);
  EXPECT_EQ(moments.stop(Track::microphone, t0 + 300ms), t0 + 300ms);
}

}  // namespace
}  // namespace tolvar::linuxbackend::timing
