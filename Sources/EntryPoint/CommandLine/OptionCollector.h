#pragma once

#include <variant>
#include <vector>

#include "EntryPoint/CommandLine/ArgumentToken.h"
#include "EntryPoint/CommandLine/CollectedOptions.h"
#include "EntryPoint/CommandLine/ParseOutcome.h"

namespace tolvar {

// Matches the option tokens in order and gives each option its value (joined
// by "=", or the next argument when that is a value). The first option that
// needs a value and has none, or flag given one with "=", is an error at once.
// Unknown options and untaken values are collected, not yet reported.
// Expects tokens without invalid options (those are reported first).
std::variant<CollectedOptions, CommandLineError> collectOptions(const std::vector<ArgumentToken>& tokens);

}  // namespace tolvar
