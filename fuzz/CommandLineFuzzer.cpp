// Feeds arbitrary argument vectors to the command-line parser and checks that
// each ends in exactly one of its three outcomes, well formed: a filled
// record, a built-in text of a known kind, or a complete error block. The
// input is split at NUL bytes (no process argument can hold one): the first
// field is COLUMNS, the second SHELL, the rest are the arguments.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "EntryPoint/CommandLine/CommandLineParser.h"

namespace {

using tolvar::AudioCapture;
using tolvar::BuiltInText;
using tolvar::CommandLineError;
using tolvar::ParseOutcome;

constexpr std::string_view kSeeLine = "\n  See 'tolvar-audio-capture --help' for more information.";
constexpr std::string_view kUsagePrefix = "\nUsage: tolvar-audio-capture [--output-dir <output-dir>]";

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

std::vector<std::string> fieldsOf(std::string_view input) {
  std::vector<std::string> fields;
  for (auto nul = input.find('\0'); nul != std::string_view::npos; nul = input.find('\0')) {
    fields.emplace_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  fields.emplace_back(input);
  return fields;
}

void checkBuiltInText(const std::string& text) {
  // However narrow the screen, the help screen keeps its blocks in order.
  const bool helpScreen = text.starts_with("OVERVIEW:") && text.find("\n\nUSAGE: tolvar-audio-capture [") != std::string::npos &&
                          text.ends_with("information.\n");
  const bool script = text.starts_with("# bash completion for tolvar-audio-capture\n") ||
                      text.starts_with("#compdef tolvar-audio-capture\n") ||
                      text.starts_with("complete -c tolvar-audio-capture");
  const bool dump = text.starts_with("{") && nlohmann::json::accept(text);
  require(helpScreen || script || dump, "a built-in text is a help screen, a completion script or the help dump");
}

void checkErrorBlock(const std::string& block) {
  require(block.starts_with("Error: "), "an error block starts with \"Error: \"");
  require(block.ends_with(kSeeLine), "an error block ends with the See line");
  require(block.find(kUsagePrefix) != std::string::npos, "an error block holds the usage line");
}

void checkOutcome(const ParseOutcome& outcome) {
  if (const auto* text = std::get_if<BuiltInText>(&outcome)) checkBuiltInText(text->text);
  if (const auto* error = std::get_if<CommandLineError>(&outcome)) checkErrorBlock(error->block);
}

bool sameOutcome(const ParseOutcome& first, const ParseOutcome& second) {
  if (first.index() != second.index()) return false;
  if (const auto* text = std::get_if<BuiltInText>(&first)) return text->text == std::get<BuiltInText>(second).text;
  if (const auto* error = std::get_if<CommandLineError>(&first))
    return error->block == std::get<CommandLineError>(second).block;
  const auto& a = std::get<AudioCapture>(first);
  const auto& b = std::get<AudioCapture>(second);
  return a.outputDir == b.outputDir && a.baseName == b.baseName && a.systemAudio == b.systemAudio &&
         a.mic == b.mic && a.micDeviceId == b.micDeviceId && a.listMicDevices == b.listMicDevices &&
         a.requestPermissions == b.requestPermissions && a.controlFile == b.controlFile && a.logFile == b.logFile;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = fieldsOf(std::string_view(reinterpret_cast<const char*>(data), size));
  tolvar::CommandLineEnvironment environment;
  environment.columns = fields.front();
  if (fields.size() > 1) environment.shell = fields[1];
  const std::vector<std::string> arguments(fields.begin() + std::min<std::ptrdiff_t>(2, std::ssize(fields)),
                                           fields.end());
  const auto outcome = tolvar::parseCommandLine(arguments, environment);
  checkOutcome(outcome);
  require(sameOutcome(outcome, tolvar::parseCommandLine(arguments, environment)), "parsing is deterministic");
  return 0;
}
