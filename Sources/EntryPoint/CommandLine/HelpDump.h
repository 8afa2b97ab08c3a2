#pragma once

#include <string>

namespace tolvar {

// The machine-readable description of the command: one JSON document with the
// name, abstract, usage line and every option (names, kind, value name,
// default, help text), the help option last. Keys keep a fixed order so the
// document is the same on every run.
std::string helpDump();

}  // namespace tolvar
