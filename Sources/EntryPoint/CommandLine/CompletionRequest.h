#pragma once

#include <optional>
#include <vector>

#include "EntryPoint/CommandLine/ArgumentToken.h"
#include "EntryPoint/CommandLine/CommandLineEnvironment.h"
#include "EntryPoint/CommandLine/ParseOutcome.h"

namespace tolvar {

// The outcome of the first --generate-completion-script among the tokens, if
// there is one: the script for the shell it names (joined by "=" or as the
// next value) or, given alone, for the last "/"-component of SHELL; an error
// when that is no supported shell or SHELL names none.
std::optional<ParseOutcome> completionRequestOutcome(const std::vector<ArgumentToken>& tokens,
                                                     const CommandLineEnvironment& environment);

}  // namespace tolvar
