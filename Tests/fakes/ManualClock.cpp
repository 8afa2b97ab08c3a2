/*
 * Holds test time as one atomic count of nanoseconds, converted to and from steady-clock time
 * points.
 */
#include "fakes/ManualClock.h"

namespace tolvar::fakes {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

std::chrono::steady_clock::time_point ManualClock::now() const {
  return std::chrono::steady_clock::time_point(duration_cast<std::chrono::steady_clock::duration>(
      nanoseconds(nanoseconds_.load())));
}

void ManualClock::set(std::chrono::steady_clock::time_point time) {
  nanoseconds_.store(duration_cast<nanoseconds>(time.time_since_epoch()).count());
}

void ManualClock::advance(double seconds) {
  // One atomic addition, so concurrent advances all count; 0.5 adds 500000000, and fractions of a
  // nanosecond are dropped.
  nanoseconds_.fetch_add(duration_cast<nanoseconds>(std::chrono::duration<double>(seconds)).count());
}

}  // namespace tolvar::fakes
