#pragma once

#include <optional>
#include <string_view>

namespace tolvar {

// The option to suggest for an unknown option text (hyphens included): the
// command option whose name is closest by edit distance, at most 3 edits away,
// the earliest one on a tie. Built-in options are never suggested.
std::optional<std::string_view> suggestOption(std::string_view unknown);

}  // namespace tolvar
