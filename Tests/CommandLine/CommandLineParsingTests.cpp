/*
 * Checks how accepted arguments become a recording request, and that unusual input reaches its
 * field or its error message unchanged. Each line goes through parse; recordOf then takes the
 * request from the outcome, and errorOf the error text. Values are compared byte for byte, because
 * parsing must neither trim, decode nor validate them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine/CommandLineTestSupport.h"

namespace tolvar::testing {
namespace {

TEST(Parsing, NoArgumentsGiveTheDefaults) {
  const auto record = recordOf(parse({}));
  // Options that were not given are absent rather than empty. Only the base name has a default
  // text.
  EXPECT_EQ(record.outputDir, std::nullopt);
  EXPECT_EQ(record.baseName, "recording");
  EXPECT_FALSE(record.systemAudio);
  EXPECT_FALSE(record.mic);
  EXPECT_EQ(record.micDeviceId, std::nullopt);
  EXPECT_FALSE(record.listMicDevices);
  EXPECT_FALSE(record.requestPermissions);
  EXPECT_EQ(record.controlFile, std::nullopt);
  EXPECT_EQ(record.logFile, std::nullopt);
}

TEST(Parsing, EveryOptionFillsItsOwnField) {
  // Each option that takes a value gets a different one, so a value stored in the wrong field
  // would show.
  const auto record = recordOf(parse({"--output-dir", "/rec", "--base-name", "meeting", "--system-audio", "--mic",
                                      "--mic-device-id", "alsa_input.usb", "--list-mic-devices",
                                      "--request-permissions", "--control-file", "/rec/c.json", "--log-file",
                                      "/rec/log.txt"}));
  EXPECT_EQ(record.outputDir, "/rec");
  EXPECT_EQ(record.baseName, "meeting");
  EXPECT_TRUE(record.systemAudio);
  EXPECT_TRUE(record.mic);
  EXPECT_EQ(record.micDeviceId, "alsa_input.usb");
  EXPECT_TRUE(record.listMicDevices);
  EXPECT_TRUE(record.requestPermissions);
  EXPECT_EQ(record.controlFile, "/rec/c.json");
  EXPECT_EQ(record.logFile, "/rec/log.txt");
}

struct ValueCase {
  const char* name;
  std::vector<std::string> arguments;
  // Optional like the field itself, so that an option given with empty text is told apart from one
  // not given.
  std::optional<std::string> outputDir;
};

// Cases show as their names in test listings.
void PrintTo(const ValueCase& testCase, std::ostream* stream) { *stream << testCase.name; }

class OptionValue : public ::testing::TestWithParam<ValueCase> {};

// Uses one option for all the ways of writing a value.
TEST_P(OptionValue, IsDeliveredVerbatim) { EXPECT_EQ(recordOf(parse(GetParam().arguments)).outputDir, GetParam().outputDir); }

// Text after the first "=" is taken whole, so "--output-dir=a=b" gives "a=b", and even "--mic" or
// "--" may be a value there. As a separate word, a lone "-" is accepted too. Repeating the option
// replaces the earlier value without an error.
INSTANTIATE_TEST_SUITE_P(
    Parsing, OptionValue,
    ::testing::Values(
        ValueCase{"NextArgument", {"--output-dir", "/tmp/rec"}, "/tmp/rec"},
        ValueCase{"JoinedByEquals", {"--output-dir=/tmp/rec"}, "/tmp/rec"},
        ValueCase{"EmptyNextArgument", {"--output-dir", ""}, ""},
        ValueCase{"EmptyAfterEquals", {"--output-dir="}, ""},
        ValueCase{"SpacesAreKept", {"--output-dir", "  my dir \n"}, "  my dir \n"},
        ValueCase{"OnlyTheFirstEqualsSplits", {"--output-dir=a=b"}, "a=b"},
        ValueCase{"JoinedValueMayLookLikeAnOption", {"--output-dir=--mic"}, "--mic"},
        ValueCase{"JoinedValueMayBeTheTerminator", {"--output-dir=--"}, "--"},
        ValueCase{"ALoneHyphenIsAValue", {"--output-dir", "-"}, "-"},
        ValueCase{"TheLastOneWins", {"--output-dir", "first", "--output-dir=second"}, "second"},
        ValueCase{"InvalidUtf8", {"--output-dir", "/tmp/\xff\xc3("}, "/tmp/\xff\xc3("}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(Parsing, AnEmptyBaseNameIsTextNotTheDefault) {
  // The default applies only if the option is missing; both ways of giving empty text override it.
  EXPECT_EQ(recordOf(parse({"--base-name", ""})).baseName, "");
  EXPECT_EQ(recordOf(parse({"--base-name="})).baseName, "");
}

TEST(Parsing, AValueWordEqualToAnOptionNameIsStillAValue) {
  EXPECT_EQ(recordOf(parse({"--base-name", "help"})).baseName, "help");
  // The flag after the value shows that parsing goes on normally once "h" has been consumed.
  EXPECT_EQ(recordOf(parse({"--mic-device-id", "h", "--mic"})).micDeviceId, "h");
}

TEST(Parsing, OptionsWithoutTheirCompanionsAreAccepted) {
  EXPECT_TRUE(recordOf(parse({"--request-permissions"})).requestPermissions);
  EXPECT_EQ(recordOf(parse({"--mic-device-id", "x"})).micDeviceId, "x");
  // Parsing does not judge whether options make sense together; it only records them.
  const auto listing = recordOf(parse({"--list-mic-devices", "--mic", "--output-dir", "/o"}));
  EXPECT_TRUE(listing.listMicDevices);
  EXPECT_TRUE(listing.mic);
}

TEST(Parsing, RepeatedFlagsStayOn) { EXPECT_TRUE(recordOf(parse({"--mic", "--mic"})).mic); }

TEST(Parsing, ATrailingTerminatorIsAccepted) { EXPECT_TRUE(recordOf(parse({"--mic", "--"})).mic); }

// Whatever the bytes, an argument ends in one of the three outcomes, and an
// error block echoes the argument exactly as given.
TEST(BadInput, ArgumentsInAnyEncodingAreEchoedAsGiven) {
  // The list holds invalid and cut-off UTF-8, an encoded surrogate, control characters and printf
  // directives. The last would be altered if the echoed text were ever used as a format string.
  for (const std::string& argument : {std::string("\xff\xfe"), std::string("caf\xc3\xa9"), std::string("\xc3"),
                                     std::string("\xed\xa0\x80"), std::string("a\tb\nc\rd\x1b[31m"),
                                     std::string("%s%n%x")}) {
    EXPECT_EQ(errorOf(parse({argument})), errorBlock("Unexpected argument '" + argument + "'"));
    // The prefix turns the text into an option name too far from the known ones for a suggestion.
    // None of the texts contains "=", which would cut the name short.
    EXPECT_EQ(errorOf(parse({"--unknown-" + argument})), errorBlock("Unknown option '--unknown-" + argument + "'"));
    EXPECT_EQ(recordOf(parse({"--log-file", argument})).logFile, argument);
  }
}

TEST(BadInput, VeryLongArgumentsAreHandledWhole) {
  // 1 << 20 is 1048576 letters. As an option name it also goes through the search for a
  // suggestion, which must cope with the length and find nothing close.
  const std::string longText(1 << 20, 'm');
  EXPECT_EQ(errorOf(parse({"--" + longText})), errorBlock("Unknown option '--" + longText + "'"));
  EXPECT_EQ(errorOf(parse({"-" + longText})), errorBlock("Unknown option '-" + longText + "'"));
  EXPECT_EQ(recordOf(parse({"--base-name=" + longText})).baseName, longText);
}

TEST(BadInput, ManyArgumentsAreCountedAndListed) {
  const std::vector<std::string> words(1000, "w");
  // Starts with one word and adds 999 more, each after a comma, to match the count of 1000. The
  // list is not shortened, however long it gets.
  std::string listed = "'w'";
  for (int i = 1; i < 1000; ++i) listed += ", 'w'";
  EXPECT_EQ(errorOf(parse(words)), errorBlock("1000 unexpected arguments: " + listed));
}

}  // namespace
}  // namespace tolvar::testing
