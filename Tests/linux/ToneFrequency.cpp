/*
 * Measures from the first crossing to the last, so an error at either end is spread over all
 * periods.
 */
#include "ToneFrequency.h"

#include <cstddef>
#include <optional>

namespace tolvar::testing {

double toneFrequency(const std::vector<double>& samples, double sampleRate) {
  std::optional<double> first;
  double last = 0;
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] >= 0 || samples[i] < 0) continue;
    // Where the line between the two samples meets zero.
    const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
    if (!first) first = at;
    last = at;
    ++crossings;
  }
  if (crossings < 2) return 0;
  // Crossings at 10, 20 and 30 span two periods: at 1000 Hz, 2 * 1000 / 20 = 100.
  return (crossings - 1) * sampleRate / (last - *first);
}

}  // namespace tolvar::testing
