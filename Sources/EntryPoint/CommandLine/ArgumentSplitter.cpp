/*
 * Sorts arguments into tokens by their leading dashes, one token per argument in the same order,
 * without checking whether an option exists.
 */
#include "EntryPoint/CommandLine/ArgumentSplitter.h"

#include <string_view>

namespace tolvar {

namespace {

using Kind = ArgumentToken::Kind;

// The longest prefix is tested first, since "---x" also starts with "--". A lone "-" is a value.
Kind kindBeforeTerminator(std::string_view argument) {
  if (argument == "--") return Kind::terminator;
  if (argument.starts_with("---")) return Kind::invalidOption;
  if (argument.starts_with("--")) return Kind::longOption;
  if (argument.starts_with("-") && argument.size() > 1) return Kind::shortOption;
  return Kind::value;
}

ArgumentToken tokenOf(const std::string& argument, Kind kind) {
  ArgumentToken token{kind, argument, {}, std::nullopt};
  if (kind != Kind::longOption && kind != Kind::shortOption) return token;
  // Only the first '=' splits: "--out=a=b" gives "--out" and "a=b". "--out=" has an empty joined
  // value, "--out" none.
  const auto equals = argument.find('=');
  token.name = argument.substr(0, equals);
  if (equals != std::string::npos) token.joinedValue = argument.substr(equals + 1);
  return token;
}

}  // namespace

std::vector<ArgumentToken> splitArguments(const std::vector<std::string>& arguments) {
  std::vector<ArgumentToken> tokens;
  tokens.reserve(arguments.size());
  bool afterTerminator = false;
  for (const auto& argument : arguments) {
    const Kind kind = afterTerminator ? Kind::value : kindBeforeTerminator(argument);
    // Updated after the kind is chosen, so a second "--" is a value.
    afterTerminator = afterTerminator || kind == Kind::terminator;
    tokens.push_back(tokenOf(argument, kind));
  }
  return tokens;
}

}  // namespace tolvar
