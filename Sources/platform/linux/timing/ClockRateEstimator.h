#pragma once

#include <chrono>
#include <cstdint>

namespace tolvar::linuxbackend::timing {

// The rate at which a stream really delivers frames, in frames per second of
// the monotonic clock: a device's crystal runs a little fast or slow of its
// nominal rate (tens of ppm, sometimes hundreds).
//
// It fits a line through (frames delivered, time the last of them was
// captured), weighting older pieces less and less (a time constant of a
// minute), so the scheduling jitter of single pieces averages out while a
// slow change of the device's clock is still followed. A piece far off the
// line (held up on its way) is left out; a run of them means time was lost
// without notice and starts a new stretch. The slope is learnt from all
// stretches together, each with its own offset, so lost time is never taken
// for drift.
// Not thread-safe: the stream feeds and reads it on one thread.
class ClockRateEstimator {
 public:
  using Clock = std::chrono::steady_clock;

  // The estimate is trusted once its standard error is this small...
  static constexpr double kSettledUncertaintyPpm = 3.0;
  // ...and it spans this much; whatever its error, it is as good as it gets
  // for the log after kSettleDeadline.
  static constexpr std::chrono::seconds kMinSettleSpan{10};
  static constexpr std::chrono::seconds kSettleDeadline{50};
  // No device clock is this far off; a rate beyond it is held at the bound.
  static constexpr double kMaxDriftPpm = 2000.0;

  explicit ClockRateEstimator(std::uint32_t nominalRate);

  // One piece of `frames` frames whose last frame arrived at `arrival`;
  // `latency`, where the server reports it, is how long before `arrival` that
  // frame was captured (it takes out the time the piece waited on its way).
  // True when this piece shows that time was lost unannounced before the
  // last few pieces: the stream owes a gap, the line has started a new stretch.
  bool add(std::int64_t frames, Clock::time_point arrival, Clock::duration latency = Clock::duration::zero());
  // Time was lost on the same device (an overflow, a stall): what was learnt
  // of its rate stays; the next piece starts a new stretch.
  void markBreak();
  // A different device, or the same one after the server restarted: its rate
  // is learnt afresh.
  void reset();

  // Frames per second of the monotonic clock; the nominal rate until a few
  // seconds of pieces give a first estimate.
  double rate() const;
  // (rate - nominal) / nominal in parts per million.
  double driftPpm() const;
  // The estimate's standard error in ppm; large until there is data.
  double uncertaintyPpm() const;
  // True from the piece that brings the estimate within reach of its
  // precision (see the constants) until the next reset.
  bool settled() const { return settled_; }
  // When the last frame delivered so far was captured, read off the fitted
  // line rather than the last piece's jittery arrival; the last capture time
  // before the first fit.
  Clock::time_point smoothedTime() const;

 private:
  // Weighted moments of the pieces of one stretch, about their means.
  struct Moments {
    double weight = 0;
    double meanX = 0;
    double meanY = 0;
    double xx = 0;
    double xy = 0;
    double yy = 0;
  };

  void fade(double seconds);
  void include(double x, double y);
  bool offTheLine(double x, double y) const;
  void startStretch();
  double slope() const;   // seconds of clock per second of nominal frames
  double spread() const;  // standard deviation of the pieces about the line, in seconds
  double spanSeconds() const;

  std::uint32_t nominalRate_;
  bool started_ = false;
  Clock::time_point epoch_{};
  double lastY_ = 0;
  double firstY_ = 0;
  std::int64_t framesDelivered_ = 0;
  double stretchStartY_ = 0;
  Moments current_;
  // Co-moments of the stretches before the current one.
  double pooledXx_ = 0;
  double pooledXy_ = 0;
  double pooledYy_ = 0;
  double pooledWeight_ = 0;
  int stretches_ = 0;
  int offLineRun_ = 0;
  bool settled_ = false;
};

}  // namespace tolvar::linuxbackend::timing
