/*
 * Compares the help screen with two complete literals, one for 80 columns and one for 100, which
 * also serve as the expected results for the help spellings and width choices. The text inside an
 * outcome lacks the last line feed, which is added when it is printed, so tests that skip printing
 * append one themselves. The later tests call the wrapping and indenting functions directly, where
 * single edge cases are easier to see.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine/CapturedStream.h"
#include "CommandLine/CommandLineTestSupport.h"
#include "EntryPoint/CommandLine/OutcomeReporter.h"
#include "EntryPoint/CommandLine/WordWrap.h"

namespace tolvar::testing {
namespace {

// Help texts start at column 26, which leaves 54 columns. "List microphone devices and capture
// permissions as" takes 50, and " JSON," would make it 56, so the line breaks there. A label must
// leave a space before that column: "  --base-name <base-name>" is 25 wide and shares its line,
// while "  --output-dir <output-dir>" is 27 and pushes its text to the next. The usage is one long
// line even here; only the literal is split.
const std::string kScreenAt80 =
    "OVERVIEW: Capture system audio and/or microphone to files for TolvarOS meeting\n"
    "recording.\n"
    "\n"
    "USAGE: tolvar-audio-capture [--output-dir <output-dir>] [--base-name <base-name>] [--system-audio] [--mic] "
    "[--mic-device-id <mic-device-id>] [--list-mic-devices] [--request-permissions] [--control-file "
    "<control-file>] [--log-file <log-file>]\n"
    "\n"
    "OPTIONS:\n"
    "  --output-dir <output-dir>\n"
    "                          Output directory for audio files\n"
    "  --base-name <base-name> Base filename (without extension) (default: recording)\n"
    "  --system-audio          Capture system audio via ScreenCaptureKit\n"
    "  --mic                   Capture microphone input\n"
    "  --mic-device-id <mic-device-id>\n"
    "                          Microphone device id (uniqueID). Defaults to current\n"
    "                          macOS input.\n"
    "  --list-mic-devices      List microphone devices and capture permissions as\n"
    "                          JSON, then exit\n"
    "  --request-permissions   When listing devices, request macOS capture\n"
    "                          permissions if not determined\n"
    "  --control-file <control-file>\n"
    "                          Path to JSON control file for status updates\n"
    "  --log-file <log-file>   Optional file path to redirect stdout/stderr\n"
    "  -h, --help              Show help information.\n"
    "\n";

// At this width 74 columns are left for help texts and the longest, for --request-permissions,
// takes 73. Nothing wraps, so this is also the screen expected for any greater width.
const std::string kScreenAt100 =
    "OVERVIEW: Capture system audio and/or microphone to files for TolvarOS meeting recording.\n"
    "\n"
    "USAGE: " + std::string(kUsageLine) + "\n"
    "\n"
    "OPTIONS:\n"
    "  --output-dir <output-dir>\n"
    "                          Output directory for audio files\n"
    "  --base-name <base-name> Base filename (without extension) (default: recording)\n"
    "  --system-audio          Capture system audio via ScreenCaptureKit\n"
    "  --mic                   Capture microphone input\n"
    "  --mic-device-id <mic-device-id>\n"
    "                          Microphone device id (uniqueID). Defaults to current macOS input.\n"
    "  --list-mic-devices      List microphone devices and capture permissions as JSON, then exit\n"
    "  --request-permissions   When listing devices, request macOS capture permissions if not determined\n"
    "  --control-file <control-file>\n"
    "                          Path to JSON control file for status updates\n"
    "  --log-file <log-file>   Optional file path to redirect stdout/stderr\n"
    "  -h, --help              Show help information.\n"
    "\n";

// What reportBuiltInText prints for an outcome, and the status it returns.
std::pair<std::string, int> printed(const ParseOutcome& outcome) {
  // Capturing has to begin before the report writes and end after it, so the status is kept in a
  // variable until the output has been collected.
  CapturedStream out(stdout);
  const int status = reportBuiltInText(BuiltInText{textOf(outcome)});
  return {out.finish(), status};
}

TEST(HelpScreen, PrintsExactlyTheEightyColumnScreenWithStatusZero) {
  const auto [screen, status] = printed(parse({"--help"}, {.columns = "80"}));
  EXPECT_EQ(screen, kScreenAt80);
  EXPECT_EQ(status, 0);
}

TEST(HelpScreen, AtOneHundredColumnsEveryHelpTextFitsItsFirstLine) {
  EXPECT_EQ(printed(parse({"--help"}, {.columns = "100"})).first, kScreenAt100);
}

// Help also wins when h sits among unknown letters, as in "-xhq", and when a valid capture option
// comes first.
TEST(HelpScreen, EveryHelpSpellingShowsTheSameScreen) {
  // The first element spells out its type because the type of the list is deduced from it; bare
  // braces alone would not compile.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-h"}, {"--help"}, {"--help-hidden"}, {"-help"}, {"-xhq"}, {"--mic", "-h"}}) {
    EXPECT_EQ(textOf(parse(arguments, {.columns = "80"})) + "\n", kScreenAt80) << arguments.front();
  }
}

struct WidthCase {
  const char* name;
  CommandLineEnvironment environment;
  std::string expectedScreen;
};

// Cases show as their names in test listings.
void PrintTo(const WidthCase& testCase, std::ostream* stream) { *stream << testCase.name; }

class ScreenWidthChoice : public ::testing::TestWithParam<WidthCase> {};

// A source is used only if it gives a width above zero; otherwise the next one is tried.
TEST_P(ScreenWidthChoice, PicksColumnsThenTerminalThenEighty) {
  EXPECT_EQ(textOf(parse({"--help"}, GetParam().environment)) + "\n", GetParam().expectedScreen);
}

// Where COLUMNS and the terminal could both be read as widths they differ, so the resulting screen
// shows which one was used. For example, accepting "+80" would give the 80-column screen instead
// of the expected one.
INSTANTIATE_TEST_SUITE_P(
    HelpScreen, ScreenWidthChoice,
    ::testing::Values(
        WidthCase{"ColumnsWinsOverTheTerminal", {.columns = "100", .terminalColumns = 80}, kScreenAt100},
        WidthCase{"LeadingZerosStillMakeAWholeNumber", {.columns = "0100"}, kScreenAt100},
        WidthCase{"TerminalWhenColumnsIsAbsent", {.terminalColumns = 100}, kScreenAt100},
        WidthCase{"TerminalWhenColumnsIsNotANumber", {.columns = "wide", .terminalColumns = 100}, kScreenAt100},
        WidthCase{"TerminalWhenColumnsIsSigned", {.columns = "+80", .terminalColumns = 100}, kScreenAt100},
        WidthCase{"TerminalWhenColumnsHasSpaces", {.columns = " 80", .terminalColumns = 100}, kScreenAt100},
        WidthCase{"TerminalWhenColumnsIsEmpty", {.columns = "", .terminalColumns = 100}, kScreenAt100},
        WidthCase{"TerminalWhenColumnsIsZero", {.columns = "0", .terminalColumns = 100}, kScreenAt100},
        WidthCase{"EightyWithNeitherColumnsNorTerminal", {}, kScreenAt80},
        WidthCase{"EightyWhenTheTerminalReportsZero", {.columns = "x", .terminalColumns = 0}, kScreenAt80},
        WidthCase{"EightyWhenTheTerminalReportsANegativeWidth", {.terminalColumns = -5}, kScreenAt80}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The number is too large for 64 bits, yet it must count as a very wide screen. Treating it as
// invalid would fall back to 80 columns and wrap the texts.
TEST(HelpScreen, AHugeColumnsValueLeavesEveryTextUnwrapped) {
  const auto screen = textOf(parse({"--help"}, {.columns = "99999999999999999999999999"}));
  EXPECT_EQ(screen + "\n", kScreenAt100);
}

// Below 27 columns no room is left for the help texts: each word gets a line
// of its own, still indented, and the screen keeps every word.
TEST(HelpScreen, NarrowScreensPutOneWordOnEachLine) {
  // Width 27 belongs to the range too: it leaves one column after the indent of 26, and every word
  // of this text is longer than that. The --mic row is used because its label is short enough for
  // the first word to follow on the same line.
  for (int width = 1; width <= 27; ++width) {
    const auto screen = textOf(parse({"--help"}, {.columns = std::to_string(width)}));
    EXPECT_NE(screen.find("  --mic                   Capture\n                          microphone\n"
                          "                          input\n"),
              std::string::npos)
        << "width " << width << ":\n" << screen;
    EXPECT_NE(screen.find("OPTIONS:\n"), std::string::npos);
  }
  // The overview has no indent, but at width 1 it also breaks after each word. The first three
  // lines, with their line feeds, are exactly 25 characters.
  EXPECT_EQ(textOf(parse({"--help"}, {.columns = "1"})).substr(0, 25), "OVERVIEW:\nCapture\nsystem\n");
}

struct WrapCase {
  const char* name;
  std::string text;
  // Counts the whole line including the indent, so the words get width minus indent. Both are
  // unsigned, and the indent may be the larger: 20 minus 26 would wrap around to a huge number.
  std::size_t width;
  std::size_t indent;
  std::vector<std::string> lines;
};

void PrintTo(const WrapCase& testCase, std::ostream* stream) { *stream << testCase.name; }

class WordWrapping : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WordWrapping, BreaksAsTheHelpScreenRequires) {
  EXPECT_EQ(wrapWords(GetParam().text, GetParam().width, GetParam().indent), GetParam().lines);
}

// The limit is inclusive: "one two" fits in 7. Width 35 with indent 26 leaves 9, so it breaks like
// the case before it, and the returned lines don't contain the indent. With width 5, "ccc dd"
// needs 6 and is split after the line feeds have been honoured. An empty line between line feeds
// is kept, whereas empty text gives no lines at all.
INSTANTIATE_TEST_SUITE_P(
    HelpScreen, WordWrapping,
    ::testing::Values(
        WrapCase{"FitsWhole", "one two", 7, 0, {"one two"}},
        WrapCase{"BreaksAtTheLastSpaceAndDropsIt", "one two three", 9, 0, {"one two", "three"}},
        WrapCase{"IndentNarrowsTheLine", "one two three", 35, 26, {"one two", "three"}},
        WrapCase{"AWordLongerThanTheLineRunsOn", "abcdefghij klm", 4, 0, {"abcdefghij", "klm"}},
        WrapCase{"ALongLastWordRunsToTheEnd", "ab abcdefghij", 4, 0, {"ab", "abcdefghij"}},
        WrapCase{"LineFeedsEndLines", "ab\ncd\nef gh", 20, 0, {"ab", "cd", "ef gh"}},
        WrapCase{"TheLastLineFeedInReachWins", "a\nb\nccc dd", 5, 0, {"a", "b", "ccc", "dd"}},
        WrapCase{"AnEmptyLineStaysEmpty", "a\n\nb", 10, 0, {"a", "", "b"}},
        WrapCase{"NoRoomMeansOneWordALine", "ab cd", 20, 26, {"ab", "cd"}},
        WrapCase{"EmptyTextHasNoLines", "", 80, 0, {}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Lines are joined by line feeds with none at the end, and the first line is indented as well. An
// empty line gets no indent, so it carries no trailing spaces.
TEST(HelpScreen, IndentingSkipsEmptyLines) {
  EXPECT_EQ(joinIndented({"a", "", "b"}, 2), "  a\n\n  b");
}

}  // namespace
}  // namespace tolvar::testing
