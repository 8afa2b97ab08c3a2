/*
 * Formats each command-line error as a finished text block. All the functions end in errorBlock,
 * which adds the usage line and the pointer to --help, and they return the error instead of
 * printing it or exiting.
 */
#include "EntryPoint/CommandLine/CommandLineErrors.h"

#include <optional>

#include "EntryPoint/CommandLine/AudioCaptureCommand.h"
#include "EntryPoint/CommandLine/CodePoints.h"
#include "EntryPoint/CommandLine/OptionSuggestion.h"

namespace tolvar {

namespace {

constexpr std::string_view kShellChoice =
    "\nPlease use --generate-completion-script=<shell> with one of:\n    zsh bash fish";

// The Help line appears only when a caller passes one. The block ends without a line feed.
CommandLineError errorBlock(const std::string& message, const std::optional<std::string>& helpLine = std::nullopt) {
  std::string block = "Error: " + message + "\n";
  if (helpLine) block += "Help:  " + *helpLine + "\n";
  block += "Usage: " + usageLine() + "\n";
  block += "  See '" + std::string(kCommandName) + " --help' for more information.";
  return {block};
}

// A single hyphen and one character is a short name, for which no long name
// is ever suggested.
bool isSingleLetter(const ArgumentToken& option) {
  // The name includes its hyphen, hence 2. Counting characters instead of bytes makes "-é", three
  // bytes in UTF-8, a single letter too.
  return option.kind == ArgumentToken::Kind::shortOption && codePoints(option.name).size() <= 2;
}

}  // namespace

CommandLineError invalidOptionError(const std::string& argument) { return errorBlock("Invalid option: " + argument); }

CommandLineError missingValueError(const OptionDefinition& option) {
  // The label shows the value's placeholder, as in "--output-dir <output-dir>", and is repeated
  // before the help text on the Help line.
  return errorBlock("Missing value for '" + option.label() + "'", option.label() + "  " + std::string(option.help));
}

CommandLineError flagValueError(const std::string& flagName, const std::string& value) {
  return errorBlock("The option '" + flagName + "' does not take any value, but '" + value + "' was specified.");
}

CommandLineError unknownOptionError(const ArgumentToken& option) {
  // Only the name is matched and echoed, so a value joined with "=" does not appear in the
  // message.
  const auto suggestion = isSingleLetter(option) ? std::nullopt : suggestOption(option.name);
  if (!suggestion) return errorBlock("Unknown option '" + option.name + "'");
  return errorBlock("Unknown option '" + option.name + "'. Did you mean '" + std::string(*suggestion) + "'?");
}

CommandLineError unexpectedArgumentsError(const std::vector<std::string>& arguments) {
  if (arguments.size() == 1) return errorBlock("Unexpected argument '" + arguments.front() + "'");
  std::string joined;
  // The list is empty only before the first argument, so that one gets no comma: a and b give 'a',
  // 'b'.
  for (const auto& argument : arguments) joined += (joined.empty() ? "'" : ", '") + argument + "'";
  return errorBlock(std::to_string(arguments.size()) + " unexpected arguments: " + joined);
}

CommandLineError unsupportedShellError(const std::string& shell) {
  return errorBlock("Can't generate completion scripts for '" + shell + "'." + std::string(kShellChoice));
}

CommandLineError undetectableShellError() {
  return errorBlock("Can't autodetect a supported shell." + std::string(kShellChoice));
}

}  // namespace tolvar
