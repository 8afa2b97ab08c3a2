#pragma once

#include <string>
#include <vector>

#include "EntryPoint/CommandLine/CommandLineEnvironment.h"
#include "EntryPoint/Session/SessionPlatform.h"

namespace tolvar {

// The whole process after its entry: parses `arguments` (without the program
// name) and prints a built-in text or a command-line error on the original
// streams, or runs the session. Returns the exit status: 0, 1 or 64.
//
// The calling thread becomes the main thread: it serves the capture service's
// executor until the session ends. The session's driver and the recorders'
// background executor get threads of their own, which are joined, and the
// service is released on the calling thread, before this returns.
int runCommand(const std::vector<std::string>& arguments, const CommandLineEnvironment& environment,
               SessionPlatform platform);

}  // namespace tolvar
