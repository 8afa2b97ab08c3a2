/*
 * Checks what parsing yields for a completion-script request: the script as built-in text for a
 * supported shell, a command-line error otherwise. The first test pins how each script opens, and
 * its helper then supplies the expected text for the table of request forms. A second table
 * compares whole error blocks. The SHELL value reaches the parser through the environment
 * argument, so the shell of the machine running the tests plays no part.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine/CommandLineTestSupport.h"

namespace tolvar::testing {
namespace {

// Starts with a line feed because it is appended straight to the first sentence of a message,
// which makes the error span several lines.
const std::string kShellChoice = "\nPlease use --generate-completion-script=<shell> with one of:\n    zsh bash fish";

// A refused shell fails the expectation inside textOf and gives an empty string here, so the test
// goes on to its own comparison.
std::string scriptFor(const std::string& shell) { return textOf(parse({"--generate-completion-script=" + shell})); }

// Only the openings are pinned. The fish text has no line feed after it because its first line
// goes on with more of the complete command.
TEST(CompletionRequest, EachShellGetsItsOwnScript) {
  EXPECT_TRUE(scriptFor("bash").starts_with("# bash completion for tolvar-audio-capture\n"));
  EXPECT_TRUE(scriptFor("zsh").starts_with("#compdef tolvar-audio-capture\n"));
  EXPECT_TRUE(scriptFor("fish").starts_with("complete -c tolvar-audio-capture"));
}

struct RequestCase {
  const char* name;
  std::vector<std::string> arguments;
  // Empty optional means SHELL is unset, which is a different input from SHELL set to an empty
  // string.
  std::optional<std::string> shellVariable;
  std::string scriptShell;
};

// Cases show as their names in test listings.
void PrintTo(const RequestCase& testCase, std::ostream* stream) { *stream << testCase.name; }

class CompletionRequestForm : public ::testing::TestWithParam<RequestCase> {};

// The expected script is parsed with no SHELL, so the case's variable can only affect the outcome
// under test.
TEST_P(CompletionRequestForm, ServesTheScriptOfTheNamedShell) {
  const auto outcome = parse(GetParam().arguments, {.shell = GetParam().shellVariable});
  EXPECT_EQ(textOf(outcome), scriptFor(GetParam().scriptShell));
}

// A shell name in the request beats SHELL: "fish" wins over /bin/bash. Without one, the last path
// component counts, so /usr/bin/zsh gives zsh. A following option or "--" is not taken as the
// name, which is why "-- zsh" still gives bash. The request is also honoured when it stands where
// --output-dir expects its value.
INSTANTIATE_TEST_SUITE_P(
    CompletionRequest, CompletionRequestForm,
    ::testing::Values(
        RequestCase{"NextArgument", {"--generate-completion-script", "fish"}, "/bin/bash", "fish"},
        RequestCase{"AloneTakesTheLastComponentOfShell", {"--generate-completion-script"}, "/usr/bin/zsh", "zsh"},
        RequestCase{"ShellWithoutADirectory", {"--generate-completion-script"}, "bash", "bash"},
        RequestCase{"FollowedByAnOptionCountsAsAlone", {"--generate-completion-script", "--mic"}, "/bin/fish", "fish"},
        RequestCase{"BeforeTheTerminatorCountsAsAlone", {"--generate-completion-script", "--", "zsh"}, "/bin/bash",
                    "bash"},
        RequestCase{"ServedBeforeHelp", {"--help", "--generate-completion-script=zsh"}, std::nullopt, "zsh"},
        RequestCase{"ServedBeforeAMissingValue", {"--output-dir", "--generate-completion-script=zsh"}, std::nullopt,
                    "zsh"},
        RequestCase{"ServedBeforeUnknownOptions", {"--bogus", "stray", "--generate-completion-script", "bash"},
                    std::nullopt, "bash"},
        RequestCase{"TheFirstRequestWins", {"--generate-completion-script=fish", "--generate-completion-script=zsh"},
                    std::nullopt, "fish"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct ShellErrorCase {
  const char* name;
  std::vector<std::string> arguments;
  std::optional<std::string> shellVariable;
  // Holds only what follows "Error: "; errorBlock adds that prefix and the usage lines.
  std::string message;
};

void PrintTo(const ShellErrorCase& testCase, std::ostream* stream) { *stream << testCase.name; }

class CompletionRequestError : public ::testing::TestWithParam<ShellErrorCase> {};

TEST_P(CompletionRequestError, IsACommandLineError) {
  const auto outcome = parse(GetParam().arguments, {.shell = GetParam().shellVariable});
  EXPECT_EQ(errorOf(outcome), errorBlock(GetParam().message));
}

// An explicit empty name is reported as '' and does not fall back to /bin/bash. In SHELL, an empty
// last component, as in "/bin/", counts as no shell at all, so the message has no name to quote.
INSTANTIATE_TEST_SUITE_P(
    CompletionRequest, CompletionRequestError,
    ::testing::Values(
        ShellErrorCase{"UnsupportedShellNamed", {"--generate-completion-script=tcsh"}, "/bin/bash",
                       "Can't generate completion scripts for 'tcsh'." + kShellChoice},
        ShellErrorCase{"ShellNamesAreExact", {"--generate-completion-script", "Bash"}, std::nullopt,
                       "Can't generate completion scripts for 'Bash'." + kShellChoice},
        ShellErrorCase{"EmptyShellName", {"--generate-completion-script="}, "/bin/bash",
                       "Can't generate completion scripts for ''." + kShellChoice},
        ShellErrorCase{"UnsupportedShellInTheEnvironment", {"--generate-completion-script"}, "/usr/bin/tcsh",
                       "Can't generate completion scripts for 'tcsh'." + kShellChoice},
        ShellErrorCase{"NoShellInTheEnvironment", {"--generate-completion-script"}, std::nullopt,
                       "Can't autodetect a supported shell." + kShellChoice},
        ShellErrorCase{"EmptyShellInTheEnvironment", {"--generate-completion-script"}, "",
                       "Can't autodetect a supported shell." + kShellChoice},
        ShellErrorCase{"ShellEndingInASlash", {"--generate-completion-script"}, "/bin/",
                       "Can't autodetect a supported shell." + kShellChoice},
        ShellErrorCase{"ServedBeforeHelp", {"-h", "--generate-completion-script=pwsh"}, std::nullopt,
                       "Can't generate completion scripts for 'pwsh'." + kShellChoice}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace tolvar::testing
