/*
 * Runs each reporting function with standard output and standard error captured, then compares
 * both texts and the returned status. Fixed texts go straight to `reportBuiltInText` and
 * `reportCommandLineError`. Run errors share one parameterised test, whose cases carry a factory
 * for the exception and the text and status it must lead to. For these, standard output must stay
 * empty as well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "CommandLine/CapturedStream.h"
#include "EntryPoint/CommandLine/ExitStatus.h"
#include "EntryPoint/CommandLine/OutcomeReporter.h"

namespace tolvar::testing {
namespace {

struct Printed {
  std::string out;
  std::string err;
  int status;
};

// The reporter runs while both streams are captured, and its status is kept before either capture
// is finished. `out` finishes before `err`, as the initialisers in a braced list are evaluated
// from left to right.
Printed report(const std::function<int()>& reporter) {
  CapturedStream out(stdout);
  CapturedStream err(stderr);
  const int status = reporter();
  return {out.finish(), err.finish(), status};
}

TEST(OutcomeReporter, BuiltInTextGoesToStandardOutputWithOneLineFeed) {
  const auto printed = report([] { return reportBuiltInText({"OVERVIEW: x\n"}); });
  EXPECT_EQ(printed.out, "OVERVIEW: x\n\n");
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(printed.status, 0);
}

TEST(OutcomeReporter, CommandLineErrorGoesToStandardErrorWithStatus64) {
  const auto printed = report([] { return reportCommandLineError({"Error: x\n  See"}); });
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "Error: x\n  See\n");
  EXPECT_EQ(printed.status, 64);
}

TEST(OutcomeReporter, AnEmptyTextPrintsNothingButKeepsItsStatus) {
  EXPECT_EQ(report([] { return reportBuiltInText({""}); }).out, "");
  const auto error = report([] { return reportCommandLineError({""}); });
  EXPECT_EQ(error.err, "");
  EXPECT_EQ(error.status, 64);
}

TEST(OutcomeReporter, TextsArePrintedByteForByte) {
  // Holds an accented letter in UTF-8, two bytes that never occur in UTF-8, printf conversions, a
  // carriage return and a terminal escape. A reporter that used the text as a format string, or
  // replaced bad bytes, would not give it back unchanged.
  const std::string odd = "caf\xc3\xa9 \xff\xfe %s %n\r\x1b[0m";
  EXPECT_EQ(report([&] { return reportCommandLineError({odd}); }).err, odd + "\n");
}

// The expected message spells out this type with its namespaces, so moving or renaming it changes
// the text its case must hold.
struct NotAnError {};

struct RunErrorCase {
  const char* name;
  std::function<std::exception_ptr()> error;
  std::string err;
  int status;
};

// Cases show as their names in test listings.
void PrintTo(const RunErrorCase& testCase, std::ostream* stream) { *stream << testCase.name; }

// Taking the value as a copy turns the literal "disk full" into a `const char*`, so that case
// throws a pointer, while the case before it throws a `std::string`.
template <typename Thrown>
std::function<std::exception_ptr()> thrown(Thrown value) {
  return [value] { return std::make_exception_ptr(value); };
}

class RunError : public ::testing::TestWithParam<RunErrorCase> {};

TEST_P(RunError, IsDescribedOnStandardError) {
  const auto printed = report([] { return reportRunError(GetParam().error()); });
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, GetParam().err);
  EXPECT_EQ(printed.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    OutcomeReporter, RunError,
    ::testing::Values(
        RunErrorCase{"ErrorWithADescription",
                     thrown(std::runtime_error("Cannot connect to the sound server: Connection refused")),
                     "Error: Cannot connect to the sound server: Connection refused\n", 1},
        RunErrorCase{"ExitStatusPrintsNothing", thrown(ExitStatus(1)), "", 1},
        RunErrorCase{"ExitStatusCarriesItsOwnStatus", thrown(ExitStatus(3)), "", 3},
        RunErrorCase{"ThrownText", thrown(std::string("disk full")), "Error: disk full\n", 1},
        RunErrorCase{"ThrownLiteral", thrown("disk full"), "Error: disk full\n", 1},
        RunErrorCase{"ThrownNumberIsNamedByItsType", thrown(42), "Error: an exception of type int\n", 1},
        RunErrorCase{"ThrownObjectIsNamedByItsType", thrown(NotAnError{}),
                     "Error: an exception of type tolvar::testing::(anonymous namespace)::NotAnError\n", 1},
        RunErrorCase{"NoErrorAtAll", [] { return std::exception_ptr(); }, "Error: unknown error\n", 1}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace tolvar::testing
