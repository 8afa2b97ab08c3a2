/*
 * Pins the JSON that --experimental-dump-help yields as built-in text. Most tests parse that text
 * and compare values, so spacing and key order don't matter to them; one compares the raw text to
 * show that other arguments and the screen width leave it unchanged.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "CommandLine/CommandLineTestSupport.h"

namespace tolvar::testing {
namespace {

using Json = nlohmann::json;

// Json::parse throws on empty, malformed or trailing text, so an outcome that is not exactly one
// JSON document fails the calling test.
Json dumpedHelp(const std::vector<std::string>& arguments = {"--experimental-dump-help"}) {
  return Json::parse(textOf(parse(arguments)));
}

TEST(HelpDump, IsOneJsonDocumentDescribingTheCommand) {
  const auto dump = dumpedHelp();
  EXPECT_EQ(dump.at("name"), "tolvar-audio-capture");
  EXPECT_EQ(dump.at("abstract"), "Capture system audio and/or microphone to files for TolvarOS meeting recording.");
  EXPECT_EQ(dump.at("usage"), kUsageLine);
}

// Each inner brace becomes a JSON array, since an option's names form a list even when there is
// just one.
TEST(HelpDump, ListsEveryOptionInOrderWithTheHelpOptionLast) {
  const auto dump = dumpedHelp();
  std::vector<Json> names;
  for (const auto& option : dump.at("options")) names.push_back(option.at("names"));
  EXPECT_EQ(names, (std::vector<Json>{{"--output-dir"}, {"--base-name"}, {"--system-audio"}, {"--mic"},
                                      {"--mic-device-id"}, {"--list-mic-devices"}, {"--request-permissions"},
                                      {"--control-file"}, {"--log-file"}, {"-h", "--help"}}));
}

// The positions rely on the order checked in the test above: 0 takes a value and has no default, 1
// has a default, 3 is a flag, and 9 is a flag with two names.
TEST(HelpDump, DescribesEachKindOfOptionFully) {
  const auto options = dumpedHelp().at("options");
  EXPECT_EQ(options.at(0), Json::parse(R"json({"names": ["--output-dir"], "kind": "option", "valueName": "output-dir",
      "default": null, "help": "Output directory for audio files"})json"));
  EXPECT_EQ(options.at(1), Json::parse(R"json({"names": ["--base-name"], "kind": "option", "valueName": "base-name",
      "default": "recording", "help": "Base filename (without extension)"})json"));
  EXPECT_EQ(options.at(3), Json::parse(R"json({"names": ["--mic"], "kind": "flag", "valueName": null,
      "default": null, "help": "Capture microphone input"})json"));
  EXPECT_EQ(options.at(9), Json::parse(R"json({"names": ["-h", "--help"], "kind": "flag", "valueName": null,
      "default": null, "help": "Show help information."})json"));
}

// The stray bytes are not valid UTF-8 and would break the JSON if they were echoed into it; a
// width of 7 would wrap a help screen.
TEST(HelpDump, IsTheSameWhateverElseIsOnTheLine) {
  const auto plain = textOf(parse({"--experimental-dump-help"}));
  EXPECT_EQ(textOf(parse({"\xff\xfe", "--experimental-dump-help", "--bogus\xc3"}, {.columns = "7"})), plain);
}

TEST(HelpDump, GivenAValueIsAnError) {
  EXPECT_EQ(errorOf(parse({"--experimental-dump-help=json"})),
            errorBlock("The option '--experimental-dump-help' does not take any value, but 'json' was specified."));
}

}  // namespace
}  // namespace tolvar::testing
