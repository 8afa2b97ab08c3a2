#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tolvar {

// What the command-line layer reads from its surroundings besides the
// arguments: COLUMNS and SHELL, and the width of the terminal on standard
// output (0 when standard output is not a terminal).
struct CommandLineEnvironment {
  std::optional<std::string> columns{};
  std::optional<std::string> shell{};
  int terminalColumns = 0;

  static CommandLineEnvironment fromProcess();
};

// The width the help screen is wrapped to: COLUMNS when it is a whole number,
// else the terminal's columns, else 80. A width of 0 counts as absent.
std::size_t screenWidth(const CommandLineEnvironment& environment);

}  // namespace tolvar
