/*
 * Maps a shell name to its enumerator by exact, case-sensitive comparison; "ZSH" or "/bin/zsh"
 * gives no shell.
 */
#include "EntryPoint/CommandLine/CompletionShell.h"

namespace tolvar {

std::optional<CompletionShell> completionShellNamed(std::string_view name) {
  if (name == "zsh") return CompletionShell::zsh;
  if (name == "bash") return CompletionShell::bash;
  if (name == "fish") return CompletionShell::fish;
  return std::nullopt;
}

}  // namespace tolvar
