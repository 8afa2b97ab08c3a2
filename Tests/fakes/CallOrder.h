#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace tolvar::fakes {

// For logs in which some calls run on two threads at once, so that only
// part of their order is fixed.

// `calls` without any call equal to `call`.
inline std::vector<std::string> without(std::vector<std::string> calls, const std::string& call) {
  calls.erase(std::remove(calls.begin(), calls.end(), call), calls.end());
  return calls;
}

// The calls after the first `first` and before the next `last`; empty when
// `first` is missing.
inline std::vector<std::string> between(const std::vector<std::string>& calls, const std::string& first,
                                        const std::string& last) {
  const auto begin = std::find(calls.begin(), calls.end(), first);
  if (begin == calls.end()) return {};
  return {begin + 1, std::find(begin + 1, calls.end(), last)};
}

}  // namespace tolvar::fakes
