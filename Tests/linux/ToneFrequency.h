#pragma once

#include <vector>

namespace tolvar::testing {

// The frequency of the tone in `samples` (Hz), from the rising zero
// crossings between the first and the last one; 0 when there are fewer than
// two. Good for one clean tone, which is what the test sources play.
double toneFrequency(const std::vector<double>& samples, double sampleRate);

}  // namespace tolvar::testing
