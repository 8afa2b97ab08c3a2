/*
 * Walks the classified tokens once and fills the command record, matching each option with its
 * value. A missing value, or a value given to a flag, stops the walk with an error; unknown
 * options and stray values are only noted, so the caller can still serve a help request found
 * anywhere on the line.
 */
#include "EntryPoint/CommandLine/OptionCollector.h"

#include <string_view>

#include "EntryPoint/CommandLine/AudioCaptureCommand.h"
#include "EntryPoint/CommandLine/CommandLineErrors.h"

namespace tolvar {

namespace {

using Kind = ArgumentToken::Kind;

constexpr std::string_view kHelpHiddenName = "--help-hidden";
constexpr std::string_view kHelpDumpName = "--experimental-dump-help";

class OptionCollector {
 public:
  explicit OptionCollector(const std::vector<ArgumentToken>& tokens) : tokens_(tokens) {}

  std::variant<CollectedOptions, CommandLineError> collect() {
    for (next_ = 0; next_ < tokens_.size();) {
      // The index moves past the token before take() runs, so takeValue finds the candidate value
      // at next_.
      if (auto error = take(tokens_[next_++])) return *std::move(error);
    }
    // Moves the result out, so collect() is meant to run once per object.
    return std::move(collected_);
  }

 private:
  std::optional<CommandLineError> take(const ArgumentToken& token) {
    switch (token.kind) {
      case Kind::longOption: return takeLongOption(token);
      case Kind::shortOption: return takeShortOption(token);
      case Kind::value: collected_.unexpectedArguments.push_back(token.argument); break;
      case Kind::terminator: break;
      case Kind::invalidOption: noteUnknown(token); break;
    }
    return std::nullopt;
  }

  std::optional<CommandLineError> takeLongOption(const ArgumentToken& token) {
    // Both names set the same request and so lead to the same help screen.
    if (token.name == kHelpLongName || token.name == kHelpHiddenName) return takeBuiltIn(token, collected_.helpRequested);
    if (token.name == kHelpDumpName) return takeBuiltIn(token, collected_.helpDumpRequested);
    const auto* option = findOption(token.name);
    if (option == nullptr) {
      noteUnknown(token);
      return std::nullopt;
    }
    if (option->isFlag()) return takeFlag(*option, token);
    return takeValue(*option, token);
  }

  // A single hyphen and letters counts as each letter on its own; -h is the
  // only short name, so the letters either ask for help or name no option.
  std::optional<CommandLineError> takeShortOption(const ArgumentToken& token) {
    if (token.name == kHelpShortName) return takeBuiltIn(token, collected_.helpRequested);
    // The search starts after the hyphen. "-xh" asks for help although x names nothing, while
    // "-xh=1" is noted as unknown.
    if (!token.joinedValue && token.name.find('h', 1) != std::string::npos) {
      collected_.helpRequested = true;
    } else {
      noteUnknown(token);
    }
    return std::nullopt;
  }

  static std::optional<CommandLineError> takeBuiltIn(const ArgumentToken& token, bool& requested) {
    if (token.joinedValue) return flagValueError(token.name, *token.joinedValue);
    requested = true;
    return std::nullopt;
  }

  std::optional<CommandLineError> takeFlag(const OptionDefinition& option, const ArgumentToken& token) {
    if (token.joinedValue) return flagValueError(token.name, *token.joinedValue);
    // A flag has no text to store, so fill gets an empty value.
    option.fill(collected_.record, {});
    return std::nullopt;
  }

  // A later value for the same option replaces an earlier one.
  std::optional<CommandLineError> takeValue(const OptionDefinition& option, const ArgumentToken& token) {
    if (token.joinedValue) {
      option.fill(collected_.record, *token.joinedValue);
    } else if (next_ < tokens_.size() && tokens_[next_].kind == Kind::value) {
      // Advancing the index consumes the value; otherwise collect() would meet it again and list
      // it as unexpected.
      option.fill(collected_.record, tokens_[next_++].argument);
    } else {
      // Reached at the end of the line or when an option or "--" follows: "--log-file --mic" is a
      // missing value, while "--log-file=--mic" takes "--mic" as the path.
      return missingValueError(option);
    }
    return std::nullopt;
  }

  void noteUnknown(const ArgumentToken& token) {
    // Keeps the earliest unknown option, the one the error will name.
    if (!collected_.firstUnknownOption) collected_.firstUnknownOption = token;
  }

  // Held by reference, so the token list must outlive the collector; collectOptions meets this by
  // using a temporary within one expression.
  const std::vector<ArgumentToken>& tokens_;
  std::size_t next_ = 0;
  CollectedOptions collected_;
};

}  // namespace

std::variant<CollectedOptions, CommandLineError> collectOptions(const std::vector<ArgumentToken>& tokens) {
  return OptionCollector(tokens).collect();
}

}  // namespace tolvar
