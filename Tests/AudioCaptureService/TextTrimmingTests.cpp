/*
 * Checks that trimming removes Unicode white space and line breaks from both ends of UTF-8 text
 * and leaves inner text and malformed bytes alone.
 */
#include <gtest/gtest.h>

#include "AudioCaptureService/TextTrimming.h"

namespace tolvar {
namespace {

struct TrimCase {
  const char* name;
  std::string_view text;
  std::string_view trimmed;
};

class TextTrimmingTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TextTrimmingTest, RemovesOnlyWhiteSpaceAndLineBreaksAtTheEnds) {
  EXPECT_EQ(trimmingWhitespaceAndNewlines(GetParam().text), GetParam().trimmed);
}

// White space has to be matched as whole characters. A no-break space is the bytes C2 A0, so a
// lone A0 or a lone C2 at an end stays, and so does C0 A0, an overlong form of the plain space.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextTrimmingTest,
    ::testing::Values(
        TrimCase{"AsciiSpacesTabsAndLineBreaks", " \t\r\n/tmp/rec \n\v\f", "/tmp/rec"},
        TrimCase{"OnlyWhiteSpace", " \n \r\n\t ", ""},
        TrimCase{"InnerWhiteSpaceKept", "  My Recordings/a b  ", "My Recordings/a b"},
        TrimCase{"NoBreakSpaceAndLineSeparator", "\u00A0/tmp/rec\u2028", "/tmp/rec"},
        TrimCase{"IdeographicAndNarrowSpaces", "\u3000\u202F\u2003x\u205F\u2029\u0085", "x"},
        TrimCase{"ZeroWidthSpaceIsNotWhiteSpace", "\u200Bx\u200B", "\u200Bx\u200B"},
        TrimCase{"NonAsciiLettersAtTheEndsKept", "Café\u00A0", "Café"},
        TrimCase{"TruncatedSequenceKept", "x\xC2", "x\xC2"},
        TrimCase{"LoneContinuationBytesKept", "\x80\xA0x\xA0", "\x80\xA0x\xA0"},
        TrimCase{"OverlongSpaceKept", "\xC0\xA0x", "\xC0\xA0x"}),
    [](const auto& testCase) { return testCase.param.name; });

}  // namespace
}  // namespace tolvar
