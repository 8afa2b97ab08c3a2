/*
 * Checks the word that `microphonePermissionWord` gives for each raw state, one table row per
 * test: four known values have words of their own, and the rest share "unknown".
 */
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

#include "EntryPoint/DeviceReport/MicrophonePermissionWord.h"

namespace tolvar {
namespace {

struct WordCase {
  long raw;
  std::string word;
};

void PrintTo(const WordCase& wordCase, std::ostream* out) { *out << wordCase.raw << " -> " << wordCase.word; }

class MicrophonePermissionWordTest : public ::testing::TestWithParam<WordCase> {};

TEST_P(MicrophonePermissionWordTest, EachRawStateHasItsWord) {
  EXPECT_EQ(microphonePermissionWord(GetParam().raw), GetParam().word);
}

// The values -1 and 4 are the direct neighbours of the known range 0 to 3. The two limits of
// `long` would expose a conversion to a narrower type before the comparison.
INSTANTIATE_TEST_SUITE_P(AllStates, MicrophonePermissionWordTest,
                         ::testing::Values(WordCase{0, "not_determined"}, WordCase{1, "restricted"},
                                           WordCase{2, "denied"}, WordCase{3, "authorized"},
                                           WordCase{-1, "unknown"}, WordCase{4, "unknown"},
                                           WordCase{LONG_MAX, "unknown"}, WordCase{LONG_MIN, "unknown"}));

}  // namespace
}  // namespace tolvar
