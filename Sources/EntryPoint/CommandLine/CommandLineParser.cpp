/*
 * Turns the arguments into a single outcome in stages: split into tokens, reject malformed
 * options, answer a completion request, collect the options, then choose between help, an error
 * and the filled record. Each stage can return early, so their order decides which result wins
 * when several apply.
 */
#include "EntryPoint/CommandLine/CommandLineParser.h"

#include <algorithm>

#include "EntryPoint/CommandLine/ArgumentSplitter.h"
#include "EntryPoint/CommandLine/CommandLineErrors.h"
#include "EntryPoint/CommandLine/CompletionRequest.h"
#include "EntryPoint/CommandLine/HelpDump.h"
#include "EntryPoint/CommandLine/HelpScreen.h"
#include "EntryPoint/CommandLine/OptionCollector.h"

namespace tolvar {

namespace {

std::optional<std::string> firstInvalidOption(const std::vector<ArgumentToken>& tokens) {
  const auto invalid = std::find_if(tokens.begin(), tokens.end(), [](const ArgumentToken& token) {
    return token.kind == ArgumentToken::Kind::invalidOption;
  });
  if (invalid == tokens.end()) return std::nullopt;
  return invalid->argument;
}

// Help is served whatever else is wrong on the line; otherwise anything left
// over is an error, an unknown option before stray values.
ParseOutcome outcomeOf(CollectedOptions collected, const CommandLineEnvironment& environment) {
  if (collected.helpRequested) return BuiltInText{helpScreen(screenWidth(environment))};
  if (collected.helpDumpRequested) return BuiltInText{helpDump()};
  if (collected.firstUnknownOption) return unknownOptionError(*collected.firstUnknownOption);
  if (!collected.unexpectedArguments.empty()) return unexpectedArgumentsError(collected.unexpectedArguments);
  return std::move(collected.record);
}

}  // namespace

ParseOutcome parseCommandLine(const std::vector<std::string>& arguments, const CommandLineEnvironment& environment) {
  const auto tokens = splitArguments(arguments);
  // Checked across all tokens first, so "---x" is reported even when --help comes before it.
  if (const auto invalid = firstInvalidOption(tokens)) return invalidOptionError(*invalid);
  // Runs before options are collected, so an unknown option or a missing value elsewhere doesn't
  // stop the script from being produced.
  if (auto completion = completionRequestOutcome(tokens, environment)) return *std::move(completion);
  auto collected = collectOptions(tokens);
  // A missing value, or a value given to a flag, ends parsing here, before outcomeOf looks at any
  // help request.
  if (auto* error = std::get_if<CommandLineError>(&collected)) return std::move(*error);
  return outcomeOf(std::get<CollectedOptions>(std::move(collected)), environment);
}

}  // namespace tolvar
