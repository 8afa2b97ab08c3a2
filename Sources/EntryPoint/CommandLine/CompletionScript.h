#pragma once

#include <string>

#include "EntryPoint/CommandLine/CompletionShell.h"

namespace tolvar {

// A script that, loaded into the shell, completes the command's option names,
// directories after --output-dir and files after --control-file and
// --log-file. The scripts are static: completion never runs the tool.
std::string completionScript(CompletionShell shell);

}  // namespace tolvar
