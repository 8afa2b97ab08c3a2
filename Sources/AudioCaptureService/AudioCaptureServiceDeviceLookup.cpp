#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "AudioCaptureService/AudioCaptureService.h"
#include "AudioCaptureService/BackgroundWork.h"

namespace tolvar {

namespace {

platform::AudioObjectID audioDeviceID(platform::AudioHardware& hardware, const std::string& uid) {
  std::uint32_t size = 0;
  const auto sizeStatus = hardware.devicesDataSize(size);
  if (sizeStatus != platform::noErr || size == 0) {
    throw CaptureError::writeFailed("Unable to enumerate audio devices (status " + std::to_string(sizeStatus) + ")");
  }

  std::vector<platform::AudioObjectID> devices(size / sizeof(platform::AudioObjectID), 0);
  auto capacity = static_cast<std::uint32_t>(devices.size() * sizeof(platform::AudioObjectID));
  const auto readStatus = hardware.readDevices(capacity, devices.data());
  if (readStatus != platform::noErr) {
    throw CaptureError::writeFailed("Unable to read audio devices (status " + std::to_string(readStatus) + ")");
  }
  // A list that shrank since its size was asked for leaves no stale slots:
  // 0 is a real device here, not an empty one.
  devices.resize(std::min(devices.size(), capacity / sizeof(platform::AudioObjectID)));

  for (const auto device : devices) {
    std::optional<std::string> deviceUID;
    if (hardware.deviceUID(device, deviceUID) != platform::noErr || !deviceUID) continue;
    // Exact and case-sensitive; the device's UID is not trimmed.
    if (*deviceUID == uid) return device;
  }
  throw CaptureError::micDeviceNotFound(uid);
}

void bindInputDevice(platform::AudioInputNode& inputNode, platform::AudioHardware& hardware,
                     const std::string& deviceUID) {
  // The unit is checked before the device list is read.
  auto* audioUnit = inputNode.audioUnit();
  if (!audioUnit) throw CaptureError::micUnavailable();
  const auto device = audioDeviceID(hardware, deviceUID);
  const auto status = audioUnit->setCurrentDevice(device);
  if (status != platform::noErr) throw CaptureError::micDeviceSelectionFailed(status);
}

}  // namespace

// Getting the unit connects to the sound server, and the device list and the
// binding ask it, so the selection runs on the background executor.
asio::awaitable<void> AudioCaptureService::selectInputDevice(std::shared_ptr<platform::AudioEngine> engine,
                                                             std::string deviceUID) {
  auto selection = inBackground(platform_.background, [engine = std::move(engine), hardware = platform_.audioHardware,
                                                       deviceUID = std::move(deviceUID)] {
    bindInputDevice(engine->inputNode(), *hardware, deviceUID);
  });
  co_await std::move(selection);
}

}  // namespace tolvar
