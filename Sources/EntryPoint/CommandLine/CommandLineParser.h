#pragma once

#include <string>
#include <vector>

#include "EntryPoint/CommandLine/CommandLineEnvironment.h"
#include "EntryPoint/CommandLine/ParseOutcome.h"

namespace tolvar {

// Parses the process arguments (without the program name). Pure: prints
// nothing, never exits, and never throws; any byte sequence is accepted as an
// argument.
ParseOutcome parseCommandLine(const std::vector<std::string>& arguments,
                              const CommandLineEnvironment& environment);

}  // namespace tolvar
