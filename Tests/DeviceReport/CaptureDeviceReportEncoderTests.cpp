/*
 * Compares the JSON text made from a `CaptureDeviceReport` with literal documents, then checks how
 * strings are escaped. The first two tests fix the order of the members, the lack of white space
 * and the treatment of unset defaults. The escaping cases run through two tests: one looks at the
 * raw text, the other at what a JSON parser reads back from it.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "EntryPoint/DeviceReport/CaptureDeviceReportEncoder.h"

namespace tolvar {
namespace {

// Puts the strings into four places when both are equal: the two default members, and the id and
// name of the single list entry. The escaping test counts on that number.
CaptureDeviceReport reportNaming(const std::string& id, const std::string& name) {
  CaptureDeviceReport report;
  report.microphonePermission = "authorized";
  report.defaultMicDeviceId = id;
  report.defaultMicDeviceName = name;
  report.micDevices = {MicDevice{id, name, true}};
  return report;
}

TEST(CaptureDeviceReportEncoderTest, WritesOneCompactObjectWithEveryMember) {
  CaptureDeviceReport report;
  report.microphonePermission = "denied";
  report.screenCapturePermission = true;
  report.defaultMicDeviceId = "desk";
  report.defaultMicDeviceName = "Desk";
  report.micDevices = {MicDevice{"desk", "Desk", true}, MicDevice{"usb", "USB", false}};

  EXPECT_EQ(encodeCaptureDeviceReport(report),
            R"({"ok":true,"microphonePermission":"denied","screenCapturePermission":true,)"
            R"("defaultMicDeviceId":"desk","defaultMicDeviceName":"Desk","micDevices":)"
            R"([{"id":"desk","name":"Desk","isDefault":true},{"id":"usb","name":"USB","isDefault":false}]})");
}

TEST(CaptureDeviceReportEncoderTest, LeavesOutAbsentDefaultsAndKeepsAnEmptyDeviceList) {
  CaptureDeviceReport report;
  report.microphonePermission = "restricted";

  // Neither default was set, so both keys must be missing rather than null, while the empty list
  // is still written as `[]`.
  EXPECT_EQ(encodeCaptureDeviceReport(report),
            R"({"ok":true,"microphonePermission":"restricted","screenCapturePermission":false,"micDevices":[]})");
}

struct EscapeCase {
  const char* what;
  std::string name;
  std::string encoded;  // the string as it must appear, quotes included
  std::string decoded;  // what a JSON reader gets back
};

void PrintTo(const EscapeCase& escapeCase, std::ostream* out) { *out << escapeCase.what; }

class CaptureDeviceReportEscapingTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(CaptureDeviceReportEscapingTest, EscapesEveryStringTheSameWay) {
  const auto& param = GetParam();
  const std::string document = encodeCaptureDeviceReport(reportNaming(param.name, param.name));

  // id and name of the entry, and both default members.
  std::size_t occurrences = 0;
  // The encoded text includes its quotes, so a match is a complete string value and not a piece of
  // a longer one.
  for (auto at = document.find(param.encoded); at != std::string::npos; at = document.find(param.encoded, at + 1)) {
    ++occurrences;
  }
  EXPECT_EQ(occurrences, 4u) << document;
  // A line feed inside a name must appear as the two characters `\n`, which keeps the document on
  // one line.
  EXPECT_EQ(document.find('\n'), std::string::npos);
}

TEST_P(CaptureDeviceReportEscapingTest, ReadsBackAsTheName) {
  const auto& param = GetParam();
  const auto parsed = nlohmann::json::parse(encodeCaptureDeviceReport(reportNaming(param.name, param.name)));

  EXPECT_EQ(parsed.at("micDevices").at(0).at("name"), param.decoded);
  EXPECT_EQ(parsed.at("defaultMicDeviceId"), param.decoded);
}

// Slashes are escaped too, although JSON does not require it. In the third case the name is the
// four characters `a\/b`: the backslash is doubled and the slash gains one of its own, giving
// `a\\\/b` between the quotes. A byte that is not UTF-8 becomes U+FFFD, so only the last case
// reads back as something other than its name.
INSTANTIATE_TEST_SUITE_P(
    Names, CaptureDeviceReportEscapingTest,
    ::testing::Values(
        EscapeCase{"slash", "Café Mic / USB", "\"Café Mic \\/ USB\"", "Café Mic / USB"},
        EscapeCase{"path-like id", "alsa_input.pci-0000/00/1f", "\"alsa_input.pci-0000\\/00\\/1f\"",
                   "alsa_input.pci-0000/00/1f"},
        EscapeCase{"backslash before slash", "a\\/b", "\"a\\\\\\/b\"", "a\\/b"},
        EscapeCase{"quotes", "Say \"hi\"", "\"Say \\\"hi\\\"\"", "Say \"hi\""},
        EscapeCase{"control characters", "Line\nTab\tBell\x07Unit\x1f", "\"Line\\nTab\\tBell\\u0007Unit\\u001f\"",
                   "Line\nTab\tBell\x07Unit\x1f"},
        EscapeCase{"non-ASCII letters stay UTF-8", "日本語マイク Ünïcode", "\"日本語マイク Ünïcode\"", "日本語マイク Ünïcode"},
        EscapeCase{"invalid UTF-8 is replaced", "Bad\xff Name", "\"Bad\xEF\xBF\xBD Name\"", "Bad\xEF\xBF\xBD Name"}),
    [](const auto& testCase) {
      std::string name = testCase.param.what;
      // GoogleTest wants only letters, digits and underscores here, so `path-like id` becomes
      // `path_like_id`. The cast is needed because `std::isalnum` is undefined for negative `char`
      // values.
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace tolvar
