/*
 * Generates the bash, zsh and fish completion scripts as text from the command's option table. For
 * each option a generator asks whether it is a flag and how its value completes, then writes that
 * in the shell's own syntax, with help texts escaped by that shell's quoting rules. No script ends
 * with a line feed.
 */
#include "EntryPoint/CommandLine/CompletionScript.h"

#include <algorithm>
#include <string_view>

#include "EntryPoint/CommandLine/AudioCaptureCommand.h"

namespace tolvar {

namespace {

using ValueCompletion = OptionDefinition::ValueCompletion;

// Every name the shells complete: the options, then the help option.
std::string allOptionNames() {
  std::string names;
  for (const auto& option : kCommandOptions) names += std::string(option.name) + " ";
  return names + std::string(kHelpShortName) + " " + std::string(kHelpLongName);
}

// The options that take a value completing as `kind`, as a bash case pattern
// ("--control-file|--log-file").
std::string bashPattern(ValueCompletion kind) {
  std::string pattern;
  for (const auto& option : kCommandOptions) {
    // Flags are left out even for the kind none: the word after a flag is not its value, so option
    // names must still be offered there.
    if (option.isFlag() || option.valueCompletion != kind) continue;
    pattern += (pattern.empty() ? "" : "|") + std::string(option.name);
  }
  return pattern;
}

// Hyphens become underscores: the function is _tolvar_audio_capture.
std::string bashFunctionName() {
  std::string name = "_" + std::string(kCommandName);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The word before the cursor selects the case branch. For "--log-file=x" split into three words,
// cur is x and prev is "=", so prev is taken from two words back, --log-file. With the cursor
// right after "=", prev is already the option and only cur is cleared. Each of the three patterns
// needs at least one option, since an empty case pattern is a bash syntax error.
std::string bashScript() {
  const std::string function = bashFunctionName();
  return "# bash completion for " + std::string(kCommandName) + "\n" + function + R"(() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}
    # With "=" among the word breaks, "--log-file=x" arrives as three words.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then
        prev=${COMP_WORDS[COMP_CWORD-2]}
    fi
    case $prev in
        )" + bashPattern(ValueCompletion::directory) + R"()
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return ;;
        )" + bashPattern(ValueCompletion::file) + R"()
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
        )" + bashPattern(ValueCompletion::none) + R"()
            COMPREPLY=()
            return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W ')" + allOptionNames() + R"(' -- "$cur")
}
complete -F )" + function + " " + std::string(kCommandName);
}

// Text inside a single-quoted zsh _arguments description: "]" and ":" are
// special there, and a quote ends the shell string.
std::string zshDescription(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    // Closes the quoted string, adds an escaped quote and opens the string again: it's becomes
    // it'\''s.
    if (c == '\'') escaped += "'\\''";
    else if (c == ']' || c == ':' || c == '\\') escaped += std::string("\\") + c;
    else escaped += c;
  }
  return escaped;
}

std::string zshValueAction(const OptionDefinition& option) {
  switch (option.valueCompletion) {
    case ValueCompletion::directory: return "_files -/";
    case ValueCompletion::file: return "_files";
    case ValueCompletion::none: break;
  }
  // To _arguments a single space as the action means that a value is required but no matches are
  // offered.
  return " ";
}

std::string zshSpec(const OptionDefinition& option) {
  const std::string description = "[" + zshDescription(option.help) + "]";
  if (option.isFlag()) return "'" + std::string(option.name) + description + "'";
  // The "=" after the name lets zsh accept the value either as the next word or joined. --log-file
  // gives '--log-file=[Optional file path to redirect stdout/stderr]:log-file:_files'.
  return "'" + std::string(option.name) + "=" + description + ":" + option.valueName() + ":" + zshValueAction(option) +
         "'";
}

std::string zshHelpSpec() {
  const std::string shortName(kHelpShortName);
  const std::string longName(kHelpLongName);
  // The braces stay outside the quotes so that zsh expands them into two specs, one per name; the
  // list in parentheses stops either name from being offered once one of them is present.
  return "'(" + shortName + " " + longName + ")'{" + shortName + "," + longName + "}'[" + zshDescription(kHelpText) +
         "]'";
}

std::string zshScript() {
  const std::string command(kCommandName);
  const std::string function = "_" + command;
  // -S ends option completion after "--". Each option line ends in a backslash to continue the
  // command, so the help spec, which has none, must come last.
  std::string script = "#compdef " + command + "\n\n" + function + "() {\n    _arguments -S \\\n";
  for (const auto& option : kCommandOptions) script += "        " + zshSpec(option) + " \\\n";
  script += "        " + zshHelpSpec() + "\n}\n\n";
  // Loaded from fpath the file is the function's body; sourced, it registers it.
  return script + "if [[ $funcstack[1] == " + function + " ]]; then\n    " + function + " \"$@\"\nelse\n    compdef " +
         function + " " + command + "\nfi";
}

// Text inside a single-quoted fish string.
std::string fishQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

std::string fishValueArguments(const OptionDefinition& option) {
  switch (option.valueCompletion) {
    // The current token without any "--option=" in front, so that the joined
    // form completes too.
    case ValueCompletion::directory:
      return " -x -a '(__fish_complete_directories (commandline -ct | string replace -r -- \"^--[^=]*=\" \"\"))'";
    // -F brings file names back for this option despite the command-wide -f; -r marks the value as
    // required.
    case ValueCompletion::file: return " -r -F";
    case ValueCompletion::none: break;
  }
  // -x requires a value and offers no file names.
  return " -x";
}

std::string fishScript() {
  const std::string complete = "complete -c " + std::string(kCommandName);
  // No file names where the command takes no positional arguments.
  std::string script = complete + " -f\n";
  for (const auto& option : kCommandOptions) {
    // fish wants long names without hyphens after -l, so valueName() must yield the bare option
    // name, for flags too.
    script += complete + " -l " + option.valueName() + " -d " + fishQuoted(option.help);
    script += (option.isFlag() ? "" : fishValueArguments(option)) + "\n";
  }
  return script + complete + " -s " + std::string(kHelpShortName.substr(1)) + " -l " +
         std::string(kHelpLongName.substr(2)) + " -d " + fishQuoted(kHelpText);
}

}  // namespace

std::string completionScript(CompletionShell shell) {
  switch (shell) {
    case CompletionShell::zsh: return zshScript();
    case CompletionShell::bash: return bashScript();
    case CompletionShell::fish: return fishScript();
  }
  // Reached only for a value outside the enumerators.
  return {};
}

}  // namespace tolvar
