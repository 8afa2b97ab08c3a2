#pragma once

#include <optional>
#include <string>
#include <vector>

#include "EntryPoint/CommandLine/ArgumentToken.h"
#include "EntryPoint/CommandLine/AudioCapture.h"

namespace tolvar {

// The command line once every option has taken its value: the filled record,
// the built-in requests, and what no option took.
struct CollectedOptions {
  AudioCapture record;
  bool helpRequested{};
  bool helpDumpRequested{};
  std::optional<ArgumentToken> firstUnknownOption;
  std::vector<std::string> unexpectedArguments;
};

}  // namespace tolvar
