/*
 * Looks options up by exact name in the fixed option table and builds the usage line from that
 * same table, so a new entry reaches both.
 */
#include "EntryPoint/CommandLine/AudioCaptureCommand.h"

#include <algorithm>

namespace tolvar {

const OptionDefinition* findOption(std::string_view name) {
  const auto* found = std::find_if(kCommandOptions.begin(), kCommandOptions.end(),
                                   [&](const OptionDefinition& option) { return option.name == name; });
  return found == kCommandOptions.end() ? nullptr : found;
}

std::string usageLine() {
  std::string line(kCommandName);
  for (const auto& option : kCommandOptions) line += " [" + option.label() + "]";
  return line;
}

}  // namespace tolvar
