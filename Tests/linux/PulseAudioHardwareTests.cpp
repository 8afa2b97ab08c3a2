/*
 * Compares the device list that PulseAudioHardware gives with what pactl reports for the same
 * server. A source is a device, its index is the id and its name is the UID. Reading the list
 * takes two steps, the size in bytes first and then the ids into a buffer of that size, with one
 * UID query for each id after that. Results come back through reference arguments, while the
 * return value is noErr or a negated PulseAudio error code. Sources and servers also come and go
 * during the life of one hardware object.
 */
#include <gtest/gtest.h>
#include <pulse/def.h>

#include <utility>
#include <vector>

#include "PactlSources.h"
#include "PulseServerProcess.h"
#include "ScopedEnvironmentVariable.h"
#include "SoundServerConnection.h"
#include "platform/linux/soundserver/PulseAudioHardware.h"

namespace tolvar::testing {
namespace {

using Listed = PactlSources;

// Every device with its UID, read the way the device lookup reads them.
Listed listed(linuxbackend::soundserver::PulseAudioHardware& hardware) {
  // Sizes are in bytes, not devices. readDevices() takes the room offered and writes back the
  // bytes filled, which must match here because the sources do not change between the two calls.
  std::uint32_t size = 0;
  EXPECT_EQ(hardware.devicesDataSize(size), platform::noErr);
  std::vector<platform::AudioObjectID> ids(size / sizeof(platform::AudioObjectID));
  EXPECT_EQ(hardware.readDevices(size, ids.data()), platform::noErr);
  EXPECT_EQ(size, ids.size() * sizeof(platform::AudioObjectID));
  Listed devices;
  for (const auto id : ids) {
    std::optional<std::string> uid;
    EXPECT_EQ(hardware.deviceUID(id, uid), platform::noErr);
    // A device without a UID stays in the list under a placeholder, so a comparison fails visibly
    // instead of the entry going missing.
    devices.emplace_back(id, uid.value_or("<none>"));
  }
  return devices;
}

TEST(PulseAudioHardware, ListsEverySourceMonitorsIncludedByIndexWithItsNameAsUid) {
  PulseServerProcess server("normal");
  linuxbackend::soundserver::PulseAudioHardware hardware(soundServerConnection());

  const auto devices = listed(hardware);

  EXPECT_EQ(devices, pactlSources(server));
  EXPECT_EQ(devices.front().second, "speakers.monitor") << "monitors are devices too";
}

TEST(PulseAudioHardware, FollowsSourcesThatComeAndGoAndAnswersNoEntityForAGoneOne) {
  PulseServerProcess server("normal");
  linuxbackend::soundserver::PulseAudioHardware hardware(soundServerConnection());
  const auto before = listed(hardware);
  const auto module = server.pactl({"load-module", "module-null-sink", "sink_name=late"});
  waitForSource(server, "late.monitor", true);

  const auto added = listed(hardware);
  server.pactl({"unload-module", module.substr(0, module.find('\n'))});
  waitForSource(server, "late.monitor", false);

  ASSERT_EQ(added.size(), before.size() + 1);
  // The list is ordered by index and the server gave the newest source the highest one, so it
  // comes last.
  EXPECT_EQ(added.back().second, "late.monitor");
  std::optional<std::string> uid;
  // Uses the id noted while the source existed. The error must also leave uid empty, not holding
  // the old name.
  EXPECT_EQ(hardware.deviceUID(added.back().first, uid), -PA_ERR_NOENTITY);
  EXPECT_FALSE(uid);
}

TEST(PulseAudioHardware, ReadsNoMoreIdsThanTheBufferHolds) {
  PulseServerProcess server("normal");
  linuxbackend::soundserver::PulseAudioHardware hardware(soundServerConnection());
  // There are three slots but the size offers only two. The fill value in the third shows whether
  // anything was written past the offered room.
  std::vector<platform::AudioObjectID> ids(3, 0xFFFFFFFF);
  std::uint32_t size = 2 * sizeof(platform::AudioObjectID);

  ASSERT_EQ(hardware.readDevices(size, ids.data()), platform::noErr);

  EXPECT_EQ(size, 2 * sizeof(platform::AudioObjectID));
  const auto sources = pactlSources(server);
  EXPECT_EQ(ids, (std::vector<platform::AudioObjectID>{sources[0].first, sources[1].first, 0xFFFFFFFF}));
}

TEST(PulseAudioHardware, AServerWithoutSourcesListsNothingWithSuccess) {
  PulseServerProcess server("empty");
  linuxbackend::soundserver::PulseAudioHardware hardware(soundServerConnection());
  // Starts at a value other than zero, so the zero expected below must have been written by the
  // call.
  std::uint32_t size = 99;

  EXPECT_EQ(hardware.devicesDataSize(size), platform::noErr);
  EXPECT_EQ(size, 0u);
}

TEST(PulseAudioHardware, NoServerGivesANegativeStatusOnEveryCall) {
  const auto nowhere = std::filesystem::temp_directory_path() / "tolvar-no-server-here" / "native";
  ScopedEnvironmentVariable noServer("PULSE_SERVER", "unix:" + nowhere.string());
  linuxbackend::soundserver::PulseAudioHardware hardware(soundServerConnection());
  std::uint32_t size = 0;
  platform::AudioObjectID id = 0;
  std::optional<std::string> uid;

  EXPECT_EQ(hardware.devicesDataSize(size), -PA_ERR_CONNECTIONREFUSED);
  // Offers room for one id, whatever the failed call above left in size.
  size = sizeof id;
  EXPECT_EQ(hardware.readDevices(size, &id), -PA_ERR_CONNECTIONREFUSED);
  EXPECT_EQ(hardware.deviceUID(0, uid), -PA_ERR_CONNECTIONREFUSED);
}

TEST(PulseAudioHardware, ReconnectsWhenTheServerComesBack) {
  // Created before any server runs and kept through both, so the second query has to open a new
  // connection by itself after the first server ended with its block.
  linuxbackend::soundserver::PulseAudioHardware hardware(soundServerConnection());
  std::uint32_t size = 0;
  {
    PulseServerProcess first("no-sink");
    ASSERT_EQ(hardware.devicesDataSize(size), platform::noErr);
    EXPECT_EQ(size, sizeof(platform::AudioObjectID));
  }
  PulseServerProcess second("normal");

  ASSERT_EQ(hardware.devicesDataSize(size), platform::noErr);
  EXPECT_EQ(size, pactlSources(second).size() * sizeof(platform::AudioObjectID));
}

}  // namespace
}  // namespace tolvar::testing
