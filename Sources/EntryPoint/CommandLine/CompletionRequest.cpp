/*
 * Answers a request for a completion script without parsing the other options. It finds the first
 * request among the tokens, takes the shell from the command line or else from SHELL, and returns
 * either the script or an error; no request gives an empty result, and parsing goes on.
 */
#include "EntryPoint/CommandLine/CompletionRequest.h"

#include <algorithm>
#include <string>

#include "EntryPoint/CommandLine/CommandLineErrors.h"
#include "EntryPoint/CommandLine/CompletionScript.h"
#include "EntryPoint/CommandLine/CompletionShell.h"

namespace tolvar {

namespace {

constexpr std::string_view kCompletionOptionName = "--generate-completion-script";

// The shell named on the command line, if the request names one.
std::optional<std::string> requestedShell(std::vector<ArgumentToken>::const_iterator request,
                                          std::vector<ArgumentToken>::const_iterator end) {
  // A joined value, even an empty one, rules out the fallback to SHELL.
  if (request->joinedValue) return request->joinedValue;
  const auto next = std::next(request);
  // Another option next is not taken as a shell: "--generate-completion-script --mic" falls back
  // to SHELL.
  if (next != end && next->kind == ArgumentToken::Kind::value) return next->argument;
  return std::nullopt;
}

// The last "/"-component of SHELL, when there is a non-empty one.
std::optional<std::string> detectedShell(const CommandLineEnvironment& environment) {
  if (!environment.shell) return std::nullopt;
  const auto slash = environment.shell->rfind('/');
  // "/bin/zsh" gives "zsh", and a name without a slash is kept whole. "/bin/" leaves nothing,
  // which counts as no shell detected.
  auto name = slash == std::string::npos ? *environment.shell : environment.shell->substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

ParseOutcome scriptOrError(const std::string& shellName) {
  if (const auto shell = completionShellNamed(shellName)) return BuiltInText{completionScript(*shell)};
  return unsupportedShellError(shellName);
}

}  // namespace

std::optional<ParseOutcome> completionRequestOutcome(const std::vector<ArgumentToken>& tokens,
                                                     const CommandLineEnvironment& environment) {
  const auto request = std::find_if(tokens.begin(), tokens.end(), [](const ArgumentToken& token) {
    return token.kind == ArgumentToken::Kind::longOption && token.name == kCompletionOptionName;
  });
  if (request == tokens.end()) return std::nullopt;
  auto shellName = requestedShell(request, tokens.end());
  // A detected name passes the same check as a given one, so SHELL=/bin/tcsh yields the
  // unsupported-shell error naming tcsh.
  if (!shellName) shellName = detectedShell(environment);
  if (!shellName) return undetectableShellError();
  return scriptOrError(*shellName);
}

}  // namespace tolvar
