#pragma once

#include <exception>

#include "EntryPoint/CommandLine/ParseOutcome.h"

namespace tolvar {

// Each prints what is due and returns the process's exit status. A printed
// text is followed by one line feed; an empty text prints nothing.

// The text on standard output; returns 0.
int reportBuiltInText(const BuiltInText& text);

// The error block on standard error; returns 64.
int reportCommandLineError(const CommandLineError& error);

// An error that ended `run`: "Error: " and its description on standard error,
// returning 1. An ExitStatus prints nothing and returns the status it carries.
int reportRunError(std::exception_ptr error);

}  // namespace tolvar
