#include "EntryPoint/CommandLine/OptionSuggestion.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "EntryPoint/CommandLine/AudioCaptureCommand.h"
#include "EntryPoint/CommandLine/CodePoints.h"

namespace tolvar {

namespace {

constexpr std::size_t kMaxSuggestionDistance = 3;

// Levenshtein distance: insertions, deletions and substitutions of single
// characters, each counting 1.
std::size_t editDistance(const std::u32string& from, const std::u32string& to) {
  std::vector<std::size_t> previous(to.size() + 1);
  std::iota(previous.begin(), previous.end(), std::size_t{0});
  std::vector<std::size_t> current(to.size() + 1);
  for (std::size_t i = 1; i <= from.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= to.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (from[i - 1] == to[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[to.size()];
}

// The distance is at least the difference in length; skipping those that are
// too far apart keeps a very long argument cheap.
bool withinReach(const std::u32string& unknown, const std::u32string& candidate) {
  const auto longer = std::max(unknown.size(), candidate.size());
  const auto shorter = std::min(unknown.size(), candidate.size());
  return longer - shorter <= kMaxSuggestionDistance;
}

}  // namespace

std::optional<std::string_view> suggestOption(std::string_view unknown) {
  const auto characters = codePoints(unknown);
  std::optional<std::string_view> best;
  std::size_t bestDistance = kMaxSuggestionDistance + 1;
  for (const auto& option : kCommandOptions) {
    const auto candidate = codePoints(option.name);
    if (!withinReach(characters, candidate)) continue;
    if (const auto distance = editDistance(characters, candidate); distance < bestDistance) {
      best = option.name;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace tolvar
