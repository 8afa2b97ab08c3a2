/*
 * Passes whole documents to isStopRequest and compares its answer with a table. The rows fix the
 * rule from both sides: the text must be valid JSON to its end, and only a "status" member of the
 * outermost object counts.
 */
#include <gtest/gtest.h>

#include <string>

#include "EntryPoint/Session/StopRequestScanner.h"

namespace tolvar {
namespace {

// `document` is a std::string so that rows can be put together at run time, as the deeply nested
// ones are.
struct DocumentCase {
  const char* name;
  std::string document;
  bool stops;
};

class StopRequestScannerTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(StopRequestScannerTest, StopsOnlyForAnObjectWhoseStatusIsTheStringStop) {
  EXPECT_EQ(isStopRequest(GetParam().document), GetParam().stops);
}

// Wraps `inner` in `depth` arrays: nested(2, "1") gives [[1]].
std::string nested(std::size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// When a key is repeated the last value decides, and an escaped letter equals the plain one. The
// two deep rows, 200000 closed and 500000 open brackets, would exhaust the stack of a parser that
// calls itself for each level; the first must still be accepted.
INSTANTIATE_TEST_SUITE_P(
    Documents, StopRequestScannerTest,
    ::testing::Values(
        DocumentCase{"StopRequest", R"({"status":"stop"})", true},
        DocumentCase{"StopRequestAmongOtherMembers",
                     R"({"pid":12,"status":"stop","durationSec":40,"note":{"status":"go"}})", true},
        DocumentCase{"PrettyPrintedWithByteOrderMark", "\xEF\xBB\xBF{\n  \"status\" : \"stop\"\n}\n", true},
        DocumentCase{"LastOfRepeatedKeysCounts", R"({"status":"stop","status":"recording"})", false},
        DocumentCase{"EscapedStop", R"({"status":"\u0073top"})", true},
        DocumentCase{"Capitals", R"({"status":"STOP"})", false},
        DocumentCase{"Number", R"({"status":1})", false},
        DocumentCase{"ArrayValue", R"({"status":["stop"]})", false},
        DocumentCase{"ObjectValue", R"({"status":{"status":"stop"}})", false},
        DocumentCase{"Null", R"({"status":null})", false},
        DocumentCase{"Recording", R"({"status":"recording"})", false},
        DocumentCase{"TrailingSpaceInValue", R"({"status":"stop "})", false},
        DocumentCase{"KeyInCapitals", R"({"Status":"stop"})", false},
        DocumentCase{"OnlyInANestedObject", R"({"request":{"status":"stop"}})", false},
        DocumentCase{"TopLevelArray", R"([{"status":"stop"}])", false},
        DocumentCase{"TopLevelString", R"("stop")", false},
        DocumentCase{"Empty", "", false},
        DocumentCase{"PartlyWritten", R"({"status":"stop")", false},
        DocumentCase{"TrailingGarbage", R"({"status":"stop"} x)", false},
        DocumentCase{"Garbage", "status=stop", false},
        DocumentCase{"InvalidUtf8Elsewhere", "{\"status\":\"stop\",\"x\":\"\xFF\"}", false},
        DocumentCase{"DeepNestingBeside", R"({"status":"stop","x":)" + nested(200000, "1") + "}", true},
        DocumentCase{"DeepNestingUnclosed", std::string(500000, '['), false}),
    [](const auto& testCase) { return testCase.param.name; });

}  // namespace
}  // namespace tolvar
