#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "EntryPoint/CommandLine/CommandLineParser.h"

namespace tolvar::testing {

// Written out here rather than taken from the code, so a change to the usage
// line shows up as a failing test.
inline constexpr std::string_view kUsageLine =
    "tolvar-audio-capture [--output-dir <output-dir>] [--base-name <base-name>] [--system-audio] [--mic] "
    "[--mic-device-id <mic-device-id>] [--list-mic-devices] [--request-permissions] "
    "[--control-file <control-file>] [--log-file <log-file>]";

// The whole error block for a message, as it stands before printing.
inline std::string errorBlock(std::string_view message, std::string_view helpLine = {}) {
  std::string block = "Error: " + std::string(message) + "\n";
  if (!helpLine.empty()) block += "Help:  " + std::string(helpLine) + "\n";
  return block + "Usage: " + std::string(kUsageLine) + "\n" +
         "  See 'tolvar-audio-capture --help' for more information.";
}

// Parses with no COLUMNS, no SHELL and no terminal unless told otherwise.
inline ParseOutcome parse(const std::vector<std::string>& arguments, CommandLineEnvironment environment = {}) {
  return parseCommandLine(arguments, environment);
}

inline std::string describe(const ParseOutcome& outcome) {
  if (std::holds_alternative<AudioCapture>(outcome)) return "a filled record";
  if (const auto* text = std::get_if<BuiltInText>(&outcome)) return "built-in text:\n" + text->text;
  return "error block:\n" + std::get<CommandLineError>(outcome).block;
}

// The error block of an outcome that must be a command-line error.
inline std::string errorOf(const ParseOutcome& outcome) {
  const auto* error = std::get_if<CommandLineError>(&outcome);
  EXPECT_NE(error, nullptr) << "expected a command-line error, got " << describe(outcome);
  return error ? error->block : std::string();
}

// The text of an outcome that must be a built-in text.
inline std::string textOf(const ParseOutcome& outcome) {
  const auto* text = std::get_if<BuiltInText>(&outcome);
  EXPECT_NE(text, nullptr) << "expected a built-in text, got " << describe(outcome);
  return text ? text->text : std::string();
}

// The record of an outcome that must be a filled record.
inline AudioCapture recordOf(const ParseOutcome& outcome) {
  const auto* record = std::get_if<AudioCapture>(&outcome);
  EXPECT_NE(record, nullptr) << "expected a filled record, got " << describe(outcome);
  return record ? *record : AudioCapture{};
}

}  // namespace tolvar::testing
