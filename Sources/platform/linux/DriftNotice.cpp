/*
 * Words a measured clock drift as a log line.
 */
#include "platform/linux/DriftNotice.h"

#include <cmath>
#include <cstdio>

namespace tolvar::linuxbackend {

std::string driftNotice(const std::string& subject, double driftPpm) {
  char amount[32];
  // The sign becomes a word, so -12.34 reads "12.3 ppm slow".
  std::snprintf(amount, sizeof amount, "%.1f", std::abs(driftPpm));
  return subject + " runs " + amount + " ppm " + (driftPpm < 0 ? "slow" : "fast") +
         " of the system clock; its track is resampled to keep time";
}

}  // namespace tolvar::linuxbackend
