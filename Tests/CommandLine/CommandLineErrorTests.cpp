/*
 * Pins the exact text that the command line prints for bad arguments, and which problem is
 * reported when there are several. Each case passes its arguments through parse, takes the error
 * from the outcome and compares it whole with a block built from the expected message and help
 * line. Separate groups cover single errors, their order of precedence, the place of help in that
 * order, and the suggestions for misspelt options.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine/CommandLineTestSupport.h"

namespace tolvar::testing {
namespace {

struct ErrorCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string message;
  // Filled only for missing-value errors, whose block also shows the help of the option concerned.
  // Other cases leave it out and get empty text.
  std::string helpLine = {};
};

// Cases show as their names in test listings.
void PrintTo(const ErrorCase& testCase, std::ostream* stream) { *stream << testCase.name; }

class CommandLineErrorBlock : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CommandLineErrorBlock, IsExact) {
  EXPECT_EQ(errorOf(parse(GetParam().arguments)), errorBlock(GetParam().message, GetParam().helpLine));
}

// A word that starts with a hyphen is not taken as a value, so "--mic-device-id -1" lacks its
// value. "-m" gets no suggestion although it is within three edits of "--mic", while the longer
// "-mic" does get one. Three or more leading hyphens make an option invalid rather than unknown.
INSTANTIATE_TEST_SUITE_P(
    Messages, CommandLineErrorBlock,
    ::testing::Values(
        ErrorCase{"UnknownLongOption", {"--version"}, "Unknown option '--version'"},
        ErrorCase{"UnknownLongOptionWithSuggestion", {"--outputdir", "/tmp"},
                  "Unknown option '--outputdir'. Did you mean '--output-dir'?"},
        ErrorCase{"UnknownOptionIsNamedWithoutItsValue", {"--outputdir=/tmp/x"},
                  "Unknown option '--outputdir'. Did you mean '--output-dir'?"},
        ErrorCase{"OneLetterOption", {"-m"}, "Unknown option '-m'"},
        ErrorCase{"OneLetterOptionWithAValue", {"-m=x"}, "Unknown option '-m'"},
        ErrorCase{"SingleHyphenWordWithSuggestion", {"-mic"}, "Unknown option '-mic'. Did you mean '--mic'?"},
        ErrorCase{"SingleHyphenWordWithoutSuggestion", {"-zzzzzzzz"}, "Unknown option '-zzzzzzzz'"},
        ErrorCase{"SingleHyphenNonLetter", {"-@"}, "Unknown option '-@'"},
        ErrorCase{"MissingValueAtTheEnd", {"--output-dir"}, "Missing value for '--output-dir <output-dir>'",
                  "--output-dir <output-dir>  Output directory for audio files"},
        ErrorCase{"MissingValueBeforeAnotherOption", {"--base-name", "--mic"},
                  "Missing value for '--base-name <base-name>'",
                  "--base-name <base-name>  Base filename (without extension)"},
        ErrorCase{"MissingValueBeforeTheTerminator", {"--log-file", "--", "x.log"},
                  "Missing value for '--log-file <log-file>'",
                  "--log-file <log-file>  Optional file path to redirect stdout/stderr"},
        ErrorCase{"MissingValueBeforeANegativeNumber", {"--mic-device-id", "-1"},
                  "Missing value for '--mic-device-id <mic-device-id>'",
                  "--mic-device-id <mic-device-id>  Microphone device id (uniqueID). Defaults to current macOS "
                  "input."},
        ErrorCase{"FlagGivenAValue", {"--mic=yes"}, "The option '--mic' does not take any value, but 'yes' was specified."},
        ErrorCase{"FlagGivenAnEmptyValue", {"--system-audio="},
                  "The option '--system-audio' does not take any value, but '' was specified."},
        ErrorCase{"HelpFlagGivenAValue", {"--help=all"},
                  "The option '--help' does not take any value, but 'all' was specified."},
        ErrorCase{"ShortHelpFlagGivenAValue", {"-h=1"}, "The option '-h' does not take any value, but '1' was specified."},
        ErrorCase{"OneUnexpectedArgument", {"help"}, "Unexpected argument 'help'"},
        ErrorCase{"SeveralUnexpectedArguments", {"a", "b"}, "2 unexpected arguments: 'a', 'b'"},
        ErrorCase{"EmptyArgumentIsUnexpected", {""}, "Unexpected argument ''"},
        ErrorCase{"LoneHyphenIsUnexpected", {"-"}, "Unexpected argument '-'"},
        ErrorCase{"EverythingAfterTheTerminatorIsUnexpected", {"--mic", "--", "--help", "-", "--"},
                  "3 unexpected arguments: '--help', '-', '--'"},
        ErrorCase{"ThreeHyphens", {"---mic"}, "Invalid option: ---mic"},
        ErrorCase{"ManyHyphensWithAValue", {"-----x=1"}, "Invalid option: -----x=1"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// When several things are wrong, the earliest step of handling decides.
class ErrorPrecedence : public ::testing::TestWithParam<ErrorCase> {};

// Each line holds at least one problem or request that would decide the outcome if handled in
// another order.
TEST_P(ErrorPrecedence, ReportsTheFirstProblemInOrderOfHandling) {
  EXPECT_EQ(errorOf(parse(GetParam().arguments)), errorBlock(GetParam().message, GetParam().helpLine));
}

// Read together, the cases give the order. Invalid options and value errors come before help, and
// value errors also come before unknown options, even one further left. Unknown options come
// before stray values: "stray --bogus --other" reports "--bogus", the first unknown one. Among
// equals, the first on the line wins. After "--" every word is a plain value, so "---x" there is
// only unexpected.
INSTANTIATE_TEST_SUITE_P(
    Messages, ErrorPrecedence,
    ::testing::Values(
        ErrorCase{"InvalidOptionBeforeHelp", {"--help", "---x"}, "Invalid option: ---x"},
        ErrorCase{"InvalidOptionBeforeCompletion", {"--generate-completion-script=bash", "---x"},
                  "Invalid option: ---x"},
        ErrorCase{"MissingValueBeforeHelp", {"--output-dir", "--help"}, "Missing value for '--output-dir <output-dir>'",
                  "--output-dir <output-dir>  Output directory for audio files"},
        ErrorCase{"FlagValueBeforeHelp", {"-h", "--mic=1"}, "The option '--mic' does not take any value, but '1' was specified."},
        ErrorCase{"FirstValueErrorOnTheLine", {"--mic=1", "--output-dir"},
                  "The option '--mic' does not take any value, but '1' was specified."},
        ErrorCase{"MissingValueBeforeUnknownOption", {"--bogus", "--log-file"},
                  "Missing value for '--log-file <log-file>'",
                  "--log-file <log-file>  Optional file path to redirect stdout/stderr"},
        ErrorCase{"UnknownOptionBeforeEarlierStrayValue", {"stray", "--bogus", "--other"}, "Unknown option '--bogus'"},
        ErrorCase{"TheFirstUnknownOptionIsNamed", {"-q", "--bogus"}, "Unknown option '-q'"},
        ErrorCase{"UnknownOptionDoesNotTakeAValue", {"--bogus", "value"}, "Unknown option '--bogus'"},
        ErrorCase{"UnknownOptionBeforeValuesAfterTerminator", {"--", "x", "--version"}, "2 unexpected arguments: 'x', '--version'"},
        ErrorCase{"InvalidOptionAfterTerminatorIsAValue", {"--", "---x"}, "Unexpected argument '---x'"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Help ranks above unknown options and stray values, but not above the invalid options and value
// errors tested earlier.
TEST(HelpPrecedence, HelpIsServedWhateverElseIsWrongOnTheLine) {
  // Only the first list names its type; the others take it from there. The lines put help before
  // and after the other problem, and also use the single-hyphen form "-help".
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-h", "--bogus"}, {"stray", "--help"}, {"--outputdir", "-help"},
        {"--help", "--experimental-dump-help"}, {"--experimental-dump-help", "-h"}, {"--help-hidden", "a", "b"}}) {
    EXPECT_TRUE(textOf(parse(arguments)).starts_with("OVERVIEW: ")) << arguments.front();
  }
}

TEST(HelpPrecedence, HelpAfterTheTerminatorIsJustAValue) {
  // The terminator takes away the meaning of "--help", so the outcome is an error and not the help
  // text.
  EXPECT_EQ(errorOf(parse({"--", "--help"})), errorBlock("Unexpected argument '--help'"));
  EXPECT_EQ(errorOf(parse({"--", "-h"})), errorBlock("Unexpected argument '-h'"));
}

TEST(HelpPrecedence, AnOptionValueThatLooksLikeHelpIsNotHelp) {
  // Joined by "=", the text belongs to the option whatever it looks like. As a separate word,
  // "--help" would leave "--base-name" without its value.
  EXPECT_EQ(recordOf(parse({"--base-name=--help"})).baseName, "--help");
  // Without its hyphen, "h" is an ordinary word and is taken as the value.
  EXPECT_EQ(recordOf(parse({"--control-file", "h"})).controlFile, "h");
}

class Suggestion : public ::testing::TestWithParam<ErrorCase> {};

// No help line is passed on, because an unknown option has none to show.
TEST_P(Suggestion, IsTheClosestOptionWithinThreeEdits) {
  EXPECT_EQ(errorOf(parse(GetParam().arguments)), errorBlock(GetParam().message));
}

// Edits are insertions, deletions and replacements. "log" becomes "mic" with three replacements,
// whereas "--log-file" needs five insertions, so the shared beginning does not count. "quiet" is
// four edits from "mic", one too many. Edits are counted in characters: the two accented letters
// and the extra "s" make three, but counted in bytes they would make five and lose the suggestion.
INSTANTIATE_TEST_SUITE_P(
    Messages, Suggestion,
    ::testing::Values(
        ErrorCase{"ThreeEditsAwayBeatsFive", {"--log"}, "Unknown option '--log'. Did you mean '--mic'?"},
        ErrorCase{"OneExtraLetter", {"--mics"}, "Unknown option '--mics'. Did you mean '--mic'?"},
        ErrorCase{"MissingHyphen", {"--basename"}, "Unknown option '--basename'. Did you mean '--base-name'?"},
        ErrorCase{"Underscore", {"--control_file"}, "Unknown option '--control_file'. Did you mean '--control-file'?"},
        ErrorCase{"Singular", {"--list-mic-device"},
                  "Unknown option '--list-mic-device'. Did you mean '--list-mic-devices'?"},
        ErrorCase{"FourEditsIsTooFar", {"--quiet"}, "Unknown option '--quiet'"},
        ErrorCase{"BuiltInOptionsAreNeverSuggested", {"--hepl"}, "Unknown option '--hepl'"},
        ErrorCase{"AMultiByteCharacterIsOneEdit", {"--\u00ef\u00efcs"}, "Unknown option '--\u00ef\u00efcs'. Did you mean '--mic'?"},
        ErrorCase{"EachStrayByteIsOneEdit", {"--\xff\xfe\xfd"}, "Unknown option '--\xff\xfe\xfd'. Did you mean '--mic'?"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// "cool" becomes "control" by inserting three letters, and "log" by two replacements and one
// deletion. With equal distances the order of the option list decides, so moving options in that
// list can change this message.
TEST(Suggestion, TiesGoToTheOptionListedFirst) {
  // Three edits from both --control-file and --log-file.
  EXPECT_EQ(errorOf(parse({"--cool-file"})),
            errorBlock("Unknown option '--cool-file'. Did you mean '--control-file'?"));
}

}  // namespace
}  // namespace tolvar::testing
