#include "platform/linux/timing/ClockRateEstimator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvar::linuxbackend::timing {

namespace {

// How fast old pieces lose weight: long enough that the jitter of single
// pieces averages out to a fraction of a ppm, short enough that a crystal
// warming up is followed within a few minutes.
constexpr double kMemorySeconds = 60.0;
// A first estimate needs this much data; before it the nominal rate stands.
constexpr double kFirstEstimateSeconds = 5.0;
// A piece further from the line than this many times the pieces' spread
// about it (and at least the floor below) was held up on its way and is not
// used; this many in a row mean time was lost, and a new stretch starts.
constexpr double kOffLineSpreads = 4.0;
constexpr double kOffLineFloorSeconds = 0.003;
constexpr int kOffLineRunForBreak = 4;
// The line is checked against once the stretch spans this much.
constexpr double kCheckAfterSeconds = 2.0;

double seconds(ClockRateEstimator::Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

ClockRateEstimator::ClockRateEstimator(std::uint32_t nominalRate) : nominalRate_(nominalRate) {}

bool ClockRateEstimator::add(std::int64_t frames, Clock::time_point arrival, Clock::duration latency) {
  const Clock::time_point captured = arrival - latency;
  if (!started_) {
    started_ = true;
    epoch_ = captured;
  }
  const double y = seconds(captured - epoch_);
  framesDelivered_ += frames;
  const double x = static_cast<double>(framesDelivered_) / nominalRate_;
  const bool offLine = offTheLine(x, y);
  if (offLine) {
    if (++offLineRun_ < kOffLineRunForBreak) return false;
    startStretch();
  }
  offLineRun_ = 0;
  fade(y - lastY_);
  include(x, y);
  lastY_ = y;
  const double span = spanSeconds();
  if (span >= seconds(kSettleDeadline) ||
      (span >= seconds(kMinSettleSpan) && uncertaintyPpm() <= kSettledUncertaintyPpm)) {
    settled_ = true;
  }
  return offLine;
}

void ClockRateEstimator::markBreak() {
  startStretch();
  offLineRun_ = 0;
}

void ClockRateEstimator::reset() { *this = ClockRateEstimator(nominalRate_); }

// A drift not yet told from none (the pieces' timing is too coarse for the
// span so far, as a monitor's bursts are) counts as none.
double ClockRateEstimator::rate() const {
  const double nominal = nominalRate_;
  if (spanSeconds() < kFirstEstimateSeconds) return nominal;
  const double bound = kMaxDriftPpm * 1e-6;
  const double measured = std::clamp(nominal / slope(), nominal * (1 - bound), nominal * (1 + bound));
  if (std::abs(measured / nominal - 1) * 1e6 < uncertaintyPpm()) return nominal;
  return measured;
}

double ClockRateEstimator::driftPpm() const { return (rate() / nominalRate_ - 1) * 1e6; }

double ClockRateEstimator::uncertaintyPpm() const {
  const double xx = pooledXx_ + current_.xx;
  if (xx <= 0) return std::numeric_limits<double>::infinity();
  return spread() / std::sqrt(xx) * 1e6;
}

ClockRateEstimator::Clock::time_point ClockRateEstimator::smoothedTime() const {
  double y = lastY_;
  if (current_.weight > 0) {
    const double x = static_cast<double>(framesDelivered_) / nominalRate_;
    y = current_.meanY + (x - current_.meanX) * nominalRate_ / rate();
  }
  return epoch_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(y));
}

void ClockRateEstimator::fade(double elapsed) {
  const double factor = std::exp(-std::max(0.0, elapsed) / kMemorySeconds);
  current_.weight *= factor;
  current_.xx *= factor;
  current_.xy *= factor;
  current_.yy *= factor;
  pooledWeight_ *= factor;
  pooledXx_ *= factor;
  pooledXy_ *= factor;
  pooledYy_ *= factor;
}

// Weighted means and co-moments updated in place (West's method), which
// keeps their precision over hours where raw sums of squares would not.
void ClockRateEstimator::include(double x, double y) {
  Moments& m = current_;
  if (m.weight == 0) stretchStartY_ = y;
  m.weight += 1;
  const double dx = x - m.meanX;
  const double dy = y - m.meanY;
  m.meanX += dx / m.weight;
  m.meanY += dy / m.weight;
  m.xx += dx * (x - m.meanX);
  m.xy += dx * (y - m.meanY);
  m.yy += dy * (y - m.meanY);
}

bool ClockRateEstimator::offTheLine(double x, double y) const {
  if (current_.weight == 0) return false;
  const bool lineKnown = pooledXx_ > 0 || lastY_ - stretchStartY_ >= kCheckAfterSeconds;
  if (!lineKnown) return false;
  const double expected = current_.meanY + (x - current_.meanX) * slope();
  return std::abs(y - expected) > std::max(kOffLineFloorSeconds, kOffLineSpreads * spread());
}

void ClockRateEstimator::startStretch() {
  if (current_.weight > 0) {
    pooledXx_ += current_.xx;
    pooledXy_ += current_.xy;
    pooledYy_ += current_.yy;
    pooledWeight_ += current_.weight;
    ++stretches_;
  }
  current_ = Moments{};
}

double ClockRateEstimator::spread() const {
  const double xx = pooledXx_ + current_.xx;
  // One offset per stretch and the common slope are fitted.
  const double freedom = pooledWeight_ + current_.weight - stretches_ - 2;
  if (xx <= 0 || freedom < 1) return std::numeric_limits<double>::infinity();
  const double xy = pooledXy_ + current_.xy;
  return std::sqrt(std::max(0.0, pooledYy_ + current_.yy - xy * xy / xx) / freedom);
}

double ClockRateEstimator::slope() const {
  const double xx = pooledXx_ + current_.xx;
  return xx > 0 ? (pooledXy_ + current_.xy) / xx : 1.0;
}

double ClockRateEstimator::spanSeconds() const { return started_ ? lastY_ : 0.0; }

}  // namespace tolvar::linuxbackend::timing
