#include "EntryPoint/CommandLine/HelpScreen.h"

#include <string_view>

#include "EntryPoint/CommandLine/AudioCaptureCommand.h"
#include "EntryPoint/CommandLine/WordWrap.h"

namespace tolvar {

namespace {

// Help texts start in column 27; a label of up to 25 columns (with its two
// leading spaces) leaves room to start the text on the label's own line.
constexpr std::size_t kHelpIndent = 26;
constexpr std::size_t kLongestInlineLabel = 25;

std::string helpTextOf(const OptionDefinition& option) {
  std::string text(option.help);
  if (const auto value = option.defaultValue()) text += " (default: " + *value + ")";
  return text;
}

std::string helpEntry(const std::string& label, std::string_view text, std::size_t width) {
  auto lines = wrapWords(text, width, kHelpIndent);
  std::string entry = "  " + label;
  if (entry.size() <= kLongestInlineLabel && !lines.empty()) {
    entry.resize(kHelpIndent, ' ');
    entry += lines.front();
    lines.erase(lines.begin());
  }
  if (!lines.empty()) entry += '\n' + joinIndented(lines, kHelpIndent);
  return entry + '\n';
}

}  // namespace

std::string helpScreen(std::size_t width) {
  std::string screen = joinIndented(wrapWords("OVERVIEW: " + std::string(kCommandAbstract), width, 0), 0);
  screen += "\n\nUSAGE: " + usageLine() + "\n\nOPTIONS:\n";
  for (const auto& option : kCommandOptions) screen += helpEntry(option.label(), helpTextOf(option), width);
  screen += helpEntry(std::string(kHelpShortName) + ", " + std::string(kHelpLongName), kHelpText, width);
  return screen;
}

}  // namespace tolvar
