/*
 * Checks how a requested device id is turned into the device bound to the engine's audio unit. A
 * row of the table loads the fake hardware with devices, statuses and a list size, then starts the
 * microphone through the service. The result is read either from the logged unit.setCurrentDevice
 * call or from the message of the failed start.
 */
#include <gtest/gtest.h>

#include "MicrophoneServiceFixture.h"

namespace tolvar::testing {
namespace {

using Device = fakes::FakeAudioHardware::Device;

// A row sets either `selected` or `message`, never both. The remaining defaults describe hardware
// that answers without error, so a row names just what it changes.
struct LookupCase {
  const char* name;
  std::vector<Device> devices = {};
  std::string requested;
  // The device the unit is bound to, or the message the start fails with.
  std::optional<platform::AudioObjectID> selected = std::nullopt;
  std::string message = {};
  platform::OSStatus sizeStatus = platform::noErr;
  // Left empty, the size follows from the devices listed. A value replaces it, so a row can report
  // a size that does not fit its list.
  std::optional<std::uint32_t> reportedSize = std::nullopt;
  platform::OSStatus readStatus = platform::noErr;
};

class DeviceLookup : public MicrophoneServiceFixture, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(DeviceLookup, BindsTheFirstDeviceWithThatUidOrFails) {
  const auto& param = GetParam();
  fakes.audioHardware->devices = param.devices;
  fakes.audioHardware->sizeStatus = param.sizeStatus;
  fakes.audioHardware->reportedSize = param.reportedSize;
  fakes.audioHardware->readStatus = param.readStatus;

  // Tests whether a device is expected, not its number: the row that expects device 0 takes this
  // branch too.
  if (param.selected) {
    startMicrophone(param.requested);
    std::vector<std::string> bindings;
    for (const auto& call : calls()) {
      if (call.starts_with("unit.setCurrentDevice")) bindings.push_back(call);
    }
    // The list of bindings is compared as a whole, so binding a second device, or the right one
    // twice, fails as well.
    EXPECT_EQ(bindings, std::vector<std::string>{"unit.setCurrentDevice " + std::to_string(*param.selected)});
  } else {
    EXPECT_EQ(startFailureMessage(param.requested), param.message);
    EXPECT_FALSE(called("node.outputFormat 0")) << "the format is read only after a selection";
  }
}

// 'who?', a status whose four bytes spell a code: still written in decimal.
constexpr platform::OSStatus kUnknownProperty = 0x77686F3F;

const std::string kNotFound = "Requested microphone device was not found: ";

// Duplicates are listed as 9, then 2, to show that list order decides and not the lower number.
// Device 1 has the requested id but its read fails, so the search goes on to device 5. A size of 0
// is an error even with a good status, while a size of 3, less than the four bytes of one device
// number, counts as an empty list and ends in "not found".
INSTANTIATE_TEST_SUITE_P(
    ListReadingAndMatching, DeviceLookup,
    ::testing::Values(
        LookupCase{.name = "onlyDevice", .devices = {{3, "desk_mic"}}, .requested = "desk_mic", .selected = 3},
        LookupCase{.name = "duplicateUidsTakeTheFirstListed",
                   .devices = {{9, "usb_mic"}, {2, "usb_mic"}},
                   .requested = "usb_mic",
                   .selected = 9},
        LookupCase{.name = "unreadableUidsAreSkipped",
                   .devices = {{1, "cafe_mic", -1}, {2, std::nullopt}, {5, "cafe_mic"}},
                   .requested = "cafe_mic",
                   .selected = 5},
        LookupCase{.name = "deviceIdZeroIsARealDevice",
                   .devices = {{0, "speakers.monitor"}},
                   .requested = "speakers.monitor",
                   .selected = 0},
        LookupCase{.name = "differentCaseDoesNotMatch",
                   .devices = {{3, "Desk_Mic"}},
                   .requested = "desk_mic",
                   .message = kNotFound + "desk_mic"},
        LookupCase{.name = "deviceUidIsNotTrimmed",
                   .devices = {{3, "desk_mic "}},
                   .requested = "desk_mic",
                   .message = kNotFound + "desk_mic"},
        LookupCase{.name = "noDeviceHasIt",
                   .devices = {{3, "desk_mic"}, {4, std::nullopt}},
                   .requested = "usb_mic",
                   .message = kNotFound + "usb_mic"},
        LookupCase{.name = "sizeZeroWithSuccess",
                   .requested = "desk_mic",
                   .message = "Unable to enumerate audio devices (status 0)"},
        LookupCase{.name = "failedSize",
                   .devices = {{3, "desk_mic"}},
                   .requested = "desk_mic",
                   .message = "Unable to enumerate audio devices (status -6)",
                   .sizeStatus = -6},
        LookupCase{.name = "failedSizeWithAFourCharacterCode",
                   .devices = {{3, "desk_mic"}},
                   .requested = "desk_mic",
                   .message = "Unable to enumerate audio devices (status 2003332927)",
                   .sizeStatus = kUnknownProperty},
        LookupCase{.name = "sizeBelowOneDeviceListsNone",
                   .devices = {{3, "desk_mic"}},
                   .requested = "desk_mic",
                   .message = kNotFound + "desk_mic",
                   .reportedSize = 3},
        LookupCase{.name = "failedRead",
                   .devices = {{3, "desk_mic"}},
                   .requested = "desk_mic",
                   .message = "Unable to read audio devices (status -50)",
                   .readStatus = -50}),
    [](const auto& test) { return std::string(test.param.name); });

class DeviceSelection : public MicrophoneServiceFixture {};

TEST_F(DeviceSelection, AMissingAudioUnitFailsBeforeAnyDeviceIsLookedUp) {
  // The requested device is present, so the failure can only come from the missing audio unit.
  fakes.audioHardware->devices = {{3, "desk_mic"}};
  fakes.audioEngines->engineScript.node.hasAudioUnit = false;

  EXPECT_EQ(startFailureMessage("desk_mic"), "No audio input device available for microphone capture");

  // Asking for the list size, reading the list and reading an id are all logged with the
  // "hardware." prefix, so one check covers the whole lookup.
  for (const auto& call : calls()) EXPECT_FALSE(call.starts_with("hardware.")) << call;
}

}  // namespace
}  // namespace tolvar::testing
