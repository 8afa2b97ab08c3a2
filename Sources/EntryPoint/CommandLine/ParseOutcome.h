#pragma once

#include <string>
#include <variant>

#include "EntryPoint/CommandLine/AudioCapture.h"

namespace tolvar {

// A text the command serves instead of running (help screen, help dump,
// completion script): printed on standard output, status 0.
struct BuiltInText {
  std::string text;
};

// A bad command line: the whole error block, printed on standard error,
// status 64.
struct CommandLineError {
  std::string block;
};

// Every argument vector parses to exactly one of these.
using ParseOutcome = std::variant<AudioCapture, BuiltInText, CommandLineError>;

}  // namespace tolvar
