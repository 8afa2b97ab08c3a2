/*
 * Captures two environment variables and the terminal width once, then picks the help width from
 * that snapshot. screenWidth reads nothing else, so equal snapshots give equal widths.
 */
#include "EntryPoint/CommandLine/CommandLineEnvironment.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace tolvar {

namespace {

constexpr std::size_t kFallbackWidth = 80;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// ioctl fails when standard output is no terminal; the 0 returned then makes screenWidth move on
// to its fallback.
int terminalColumnsOfStandardOutput() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// A whole number: one or more decimal digits and nothing else. Values too
// large for any screen saturate rather than wrap around.
std::optional<std::size_t> wholeNumber(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  constexpr std::size_t kLargest = std::numeric_limits<int>::max();
  std::size_t number = 0;
  for (const char digit : text) {
    // Clamping after each digit, not once at the end, keeps the next multiplication by ten within
    // a 64-bit size_t.
    number = std::min(kLargest, number * 10 + static_cast<std::size_t>(digit - '0'));
  }
  return number;
}

}  // namespace

CommandLineEnvironment CommandLineEnvironment::fromProcess() {
  return {variable("COLUMNS"), variable("SHELL"), terminalColumnsOfStandardOutput()};
}

std::size_t screenWidth(const CommandLineEnvironment& environment) {
  const auto columns = environment.columns ? wholeNumber(*environment.columns) : std::nullopt;
  // An empty COLUMNS, "80x" and "0" all fail here and leave the choice to the terminal.
  if (columns && *columns > 0) return *columns;
  if (environment.terminalColumns > 0) return static_cast<std::size_t>(environment.terminalColumns);
  return kFallbackWidth;
}

}  // namespace tolvar
