#pragma once

#include <string>
#include <vector>

#include "EntryPoint/CommandLine/ArgumentToken.h"
#include "EntryPoint/CommandLine/OptionDefinition.h"
#include "EntryPoint/CommandLine/ParseOutcome.h"

namespace tolvar {

// The command-line errors, each as its whole error block: the "Error: " line,
// the Help line for a missing value, the usage line and the line that points
// to --help. Arguments are echoed byte for byte.

// An argument with three or more leading hyphens.
CommandLineError invalidOptionError(const std::string& argument);
// An option that needs a value and has none.
CommandLineError missingValueError(const OptionDefinition& option);
// A flag given a value with "=".
CommandLineError flagValueError(const std::string& flagName, const std::string& value);
// An option token that names no option.
CommandLineError unknownOptionError(const ArgumentToken& option);
// Values that no option took (at least one).
CommandLineError unexpectedArgumentsError(const std::vector<std::string>& arguments);
// A completion script requested for a shell other than zsh, bash and fish.
CommandLineError unsupportedShellError(const std::string& shell);
// A completion script requested without a shell, and SHELL names none.
CommandLineError undetectableShellError();

}  // namespace tolvar
