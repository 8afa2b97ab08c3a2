#pragma once

#include <optional>
#include <string_view>

namespace tolvar {

// The shells a completion script can be generated for.
enum class CompletionShell { zsh, bash, fish };

// The shell with exactly this name ("zsh", "bash" or "fish"), if any.
std::optional<CompletionShell> completionShellNamed(std::string_view name);

}  // namespace tolvar
