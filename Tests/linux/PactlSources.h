#pragma once

#include <string>
#include <utility>
#include <vector>

#include "PulseServerProcess.h"
#include "platform/AudioHardware.h"

namespace tolvar::testing {

using PactlSources = std::vector<std::pair<platform::AudioObjectID, std::string>>;

// The server's sources as pactl lists them: index and name.
PactlSources pactlSources(const PulseServerProcess& server);

// Waits until pactl does (or no longer does) list the source `name`; throws
// std::runtime_error after a few seconds. PulseAudio answers a module's load
// or unload once its devices came or went; PipeWire's pulse server answers
// first and makes or removes the devices a moment later.
void waitForSource(const PulseServerProcess& server, const std::string& name, bool listed = true);

// The index of the source `name`, once the server lists it.
platform::AudioObjectID sourceIndex(const PulseServerProcess& server, const std::string& name);

}  // namespace tolvar::testing
