/*
 * Pins the exact text of capture errors from a table: each row builds an error with a factory
 * function and gives the message expected both from message() and from what().
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "AudioCaptureService/CaptureError.h"

namespace tolvar {
namespace {

// The name becomes the last part of the test's name, so it must be unique in the table and hold
// only letters, digits and underscores, as GoogleTest requires.
struct MessageCase {
  const char* name;
  CaptureError error;
  std::string message;
};

class CaptureErrorMessage : public testing::TestWithParam<MessageCase> {};

// Reading what() through the std::exception base shows that code which catches only the base type
// gets the same text as message().
TEST_P(CaptureErrorMessage, IsTheTextTheUserSeesAndTheErrorsDescription) {
  const auto& [name, error, message] = GetParam();
  EXPECT_EQ(error.message(), message);
  const std::exception& asThrown = error;
  EXPECT_STREQ(asThrown.what(), message.c_str());
}

// Statuses are written as signed decimals: the smallest 32-bit value keeps its sign and all ten
// digits. An empty writeFailed text stays empty, with no default put in its place.
INSTANTIATE_TEST_SUITE_P(
    EveryCase, CaptureErrorMessage,
    testing::Values(
        MessageCase{"writeFailedKeepsItsTextUnchanged", CaptureError::writeFailed("Cannot add audio input to writer"),
                    "Cannot add audio input to writer"},
        MessageCase{"writeFailedWithEmptyText", CaptureError::writeFailed(""), ""},
        MessageCase{"micDeviceNotFound", CaptureError::micDeviceNotFound("BuiltInMic"),
                    "Requested microphone device was not found: BuiltInMic"},
        MessageCase{"micDeviceSelectionFailedNegative", CaptureError::micDeviceSelectionFailed(-10851),
                    "Failed to select microphone device (OSStatus -10851)"},
        MessageCase{"micDeviceSelectionFailedSmallest", CaptureError::micDeviceSelectionFailed(INT32_MIN),
                    "Failed to select microphone device (OSStatus -2147483648)"},
        MessageCase{"micDeviceSelectionFailedPositive", CaptureError::micDeviceSelectionFailed(560947818),
                    "Failed to select microphone device (OSStatus 560947818)"},
        MessageCase{"noDisplays", CaptureError::noDisplays(),
                    "No displays available (needed for ScreenCaptureKit audio)"},
        MessageCase{"micUnavailable", CaptureError::micUnavailable(),
                    "No audio input device available for microphone capture"}),
    [](const testing::TestParamInfo<MessageCase>& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace tolvar
